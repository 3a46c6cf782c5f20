#include <exception>

#include "agent/handlers.h"
#include "agentupdate/launch.h"
#include "agentupdate/update_request.h"

namespace kolv::agent {

HandlerResult handleUpdateAgent(const wire::json& params, const executil::Host& host) {
  try {
    const agentupdate::UpdateRequest req = agentupdate::ParamsFromMap(params);
    agentupdate::LaunchResult launched =
        agentupdate::LaunchDetached(host, req.downloadURL, req.expectedSHA, req.binaryName);
    if (launched.error) return HandlerResult::fail(std::move(*launched.error));
    HandlerResult out;
    out.result = std::move(launched.result);
    // Reported exactly as sent, even when another letter case made it fetch the ubuntu build.
    if (params.is_object()) {
      const auto variant = params.find("variant");
      if (variant != params.end() && variant->is_string()) out.result["variant"] = *variant;
    }
    return out;
  } catch (const std::exception& e) {
    return HandlerResult::fail(std::string("update_agent: ") + e.what());
  }
}

}  // namespace kolv::agent
