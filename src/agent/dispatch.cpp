#include "agent/dispatch.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "agent/report_board.h"
#include "util/log.h"

namespace kolv::agent {
namespace {

struct Entry {
  std::string_view name;
  Handler handler;
};

constexpr Entry kTable[] = {
    {"execute_command", handleExecuteCommand},
    {"service_control", handleServiceControl},
    {"get_logs", handleGetLogs},
    {"apply_overclock", handleApplyOverclock},
    {"update_agent", handleUpdateAgent},
};

wire::json failure(const std::string& id, int64_t durationMs, const std::string& error) {
  wire::json res = wire::json::object();
  res["type"] = "command_result";
  res["id"] = id;
  res["duration"] = durationMs;
  res["success"] = false;
  res["exitCode"] = 1;
  res["stderr"] = error;
  return res;
}

}  // namespace

Handler findHandler(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return e.handler;
  return nullptr;
}

wire::json runCommand(const wire::json& msg, const executil::Host& host) {
  const std::string id = wire::getString(msg, "id");
  const std::string name = wire::getString(msg, "command");
  static const wire::json kNoParams = wire::json::object();
  const auto p = msg.is_object() ? msg.find("params") : msg.end();
  const wire::json& params = (p != msg.end() && p->is_object()) ? *p : kNoParams;

  const auto start = std::chrono::steady_clock::now();
  HandlerResult out;
  if (const Handler h = findHandler(name)) {
    // A handler that throws is a bug; the backend still gets its one answer.
    try {
      out = h(params, host);
    } catch (const std::exception& e) {
      out = HandlerResult::fail(std::string("internal error: ") + e.what());
    } catch (...) {
      out = HandlerResult::fail("internal error");
    }
  } else {
    out = HandlerResult::fail("unknown command type: " + name);
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();

  if (out.error) return failure(id, ms, *out.error);
  wire::json res = wire::json::object();
  res["type"] = "command_result";
  res["id"] = id;
  res["duration"] = ms;
  res["success"] = true;
  res["exitCode"] = 0;
  if (out.result.is_object())
    for (auto& [key, value] : out.result.items()) res[key] = std::move(value);
  return res;
}

void handleCommand(const wire::Link& link, wire::json msg, const std::string& token,
                   const executil::Host& host) {
  (void)token;
  try {
    wire::writeJSON(link, runCommand(msg, host));
    reportBoard().commandAnswered();
  } catch (const std::exception& e) {
    util::logf("ERROR: command task: {}", e.what());
  } catch (...) {
    util::logf("ERROR: command task: unknown failure");
  }
}

void handleCommand(const wire::Link& link, wire::json msg, const std::string& token) {
  handleCommand(link, std::move(msg), token, executil::realHost());
}

void startCommand(const wire::Link& link, wire::json msg, const std::string& token,
                  const executil::Host& host) {
  const std::string id = wire::getString(msg, "id");
  try {
    std::thread([link, msg = std::move(msg), token, &host]() mutable {
      handleCommand(link, std::move(msg), token, host);
    }).detach();
  } catch (const std::exception& e) {
    // No task could be started (the system is out of threads): the backend still gets an answer.
    try {
      util::logf("ERROR: cannot start command task: {}", e.what());
      wire::writeJSON(link, failure(id, 0, std::string("cannot start command task: ") + e.what()));
    } catch (...) {
    }
  }
}

}  // namespace kolv::agent
