#include <cmath>
#include <cstdint>
#include <limits>

#include "agent/handlers.h"
#include "util/text.h"

namespace kolv::agent {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};

// "timeout" in seconds, truncated toward zero. Zero and negative values give a deadline that has
// already passed. Values beyond the nanosecond range saturate.
std::chrono::nanoseconds commandTimeout(const wire::json& params) {
  const auto secs = wire::getNumber(params, "timeout");
  if (!secs) return kDefaultTimeout;
  const double whole = std::trunc(*secs);
  constexpr double kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (std::isnan(whole)) return kDefaultTimeout;
  if (whole >= kMaxSeconds) return std::chrono::nanoseconds::max();
  if (whole <= -kMaxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(static_cast<int64_t>(whole));
}

}  // namespace

// Runs the backend's command line: running arbitrary commands for the authenticated backend is
// this command's purpose. A single word is started directly, so shell syntax inside it is not
// interpreted; a longer line goes to bash unsplit.
HandlerResult handleExecuteCommand(const wire::json& params, const executil::Host& host) {
  const std::string cmd = wire::getString(params, "cmd");
  if (cmd.empty()) return HandlerResult::fail("cmd parameter required");
  const auto timeout = commandTimeout(params);

  const std::vector<std::string> words = util::fields(cmd);
  if (words.empty()) return HandlerResult::fail("empty command");

  const executil::RunResult run = words.size() == 1
                                      ? host.run(std::nullopt, timeout, words[0], {})
                                      : host.run(std::nullopt, timeout, "bash", {"-c", cmd});
  if (!run.ok()) return HandlerResult::fail(run.error);

  HandlerResult out;
  out.result["stdout"] = run.output;
  out.result["stderr"] = "";
  return out;
}

}  // namespace kolv::agent
