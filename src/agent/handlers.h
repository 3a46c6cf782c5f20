#pragma once

// The backend's commands. Each handler takes the command's "params" object (an empty object when
// the message had none or it was not an object) and returns a result map or an error.

#include <optional>
#include <string>

#include "executil/runner.h"
#include "wire/json.h"

namespace kolv::agent {

struct HandlerResult {
  wire::json result = wire::json::object();  // merged into command_result on success
  std::optional<std::string> error;          // set on failure; result is then ignored

  static HandlerResult fail(std::string err) {
    HandlerResult r;
    r.error = std::move(err);
    return r;
  }
};

using Handler = HandlerResult (*)(const wire::json& params, const executil::Host& host);

HandlerResult handleExecuteCommand(const wire::json& params, const executil::Host& host);
HandlerResult handleServiceControl(const wire::json& params, const executil::Host& host);
HandlerResult handleGetLogs(const wire::json& params, const executil::Host& host);
HandlerResult handleApplyOverclock(const wire::json& params, const executil::Host& host);
HandlerResult handleUpdateAgent(const wire::json& params, const executil::Host& host);

}  // namespace kolv::agent
