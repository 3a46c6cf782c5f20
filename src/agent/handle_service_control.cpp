#include <chrono>
#include <string>

#include "agent/handlers.h"
#include "collect/miner.h"
#include "collect/shell_quote.h"
#include "util/text.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kPsTimeout = 5s;
constexpr auto kCgroupTimeout = 3s;
constexpr auto kSystemctlTimeout = 10s;

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

executil::RunResult runShell(const executil::Host& host, std::chrono::nanoseconds timeout,
                             const std::string& line) {
  return host.run(std::nullopt, timeout, "bash", {"-c", line});
}

// The unit of the first process whose ps line mentions the type, for miners that run inside a
// unit under a name the miner tables do not know.
std::string unitFromProcessList(const executil::Host& host, const std::string& processType) {
  // "--" keeps a type beginning with "-" a pattern; the searching shell's own line holds the
  // word grep and is dropped with the grep lines.
  const auto ps = runShell(
      host, kPsTimeout,
      "ps aux | grep -i -- " + collect::shellQuote(processType) + " | grep -v grep | head -n 1");
  if (!ps.ok() || util::trimSpace(ps.output).empty()) return {};
  const auto f = util::fields(ps.output);
  // The pid goes into the command bare, so it must be a number and nothing else.
  if (f.size() < 2 || !isDecimal(f[1])) return {};

  const auto cg =
      runShell(host, kCgroupTimeout,
               "cat /proc/" + f[1] + "/cgroup 2>/dev/null | grep system.slice | head -n 1");
  if (!cg.ok() || cg.output.find("system.slice") == std::string::npos) return {};
  const auto pieces = util::split(cg.output, "/");
  if (pieces.size() < 3) return {};
  std::string_view unit = util::trimSpace(pieces[2]);
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() >= kSuffix.size() && unit.substr(unit.size() - kSuffix.size()) == kSuffix) {
    unit.remove_suffix(kSuffix.size());
  }
  return std::string(unit);
}

}  // namespace

HandlerResult handleServiceControl(const wire::json& params, const executil::Host& host) {
  const std::string action = wire::getString(params, "action");
  std::string service = wire::getString(params, "serviceName");
  const std::string processType = wire::getString(params, "processType");

  if (service.empty() && !processType.empty()) {
    const auto t = collect::ResolveMinerTarget(host, std::nullopt, processType);
    if (t && t->Kind == "systemd") service = t->Service;
  }
  if (service.empty() && !processType.empty()) service = unitFromProcessList(host, processType);
  if (service.empty()) return HandlerResult::fail("service name not found");

  // "--" ends systemctl's options, so a service name beginning with "-" stays a unit name.
  const std::string unit = "-- " + collect::shellQuote(service);
  std::string line;
  if (action == "stop" || action == "start" || action == "restart") {
    line = "sudo systemctl " + action + " " + unit;
  } else if (action == "status") {
    line = "systemctl status --no-pager " + unit;
  } else {
    return HandlerResult::fail("unknown action: " + action);
  }

  auto run = runShell(host, kSystemctlTimeout, line);
  if (!run.ok()) return HandlerResult::fail(run.error);
  HandlerResult out;
  out.result["stdout"] = std::move(run.output);
  out.result["stderr"] = "";
  out.result["serviceName"] = service;
  return out;
}

}  // namespace kolv::agent
