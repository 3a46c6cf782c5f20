#include <chrono>
#include <string>

#include "agent/handlers.h"
#include "collect/miner.h"
#include "collect/own_processes.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kPsTimeout = 5s;
constexpr auto kCgroupTimeout = 3s;

executil::RunResult runShell(const executil::Host& host, std::chrono::nanoseconds timeout,
                             const std::string& line) {
  return host.run(std::nullopt, timeout, "bash", {"-c", line});
}

// The PID of the first ps line that is not the agent's own (the agent, its children and its unit
// are never the miner), or empty text.
std::string firstForeignPID(const executil::Host& host, std::string_view psLines) {
  const collect::OwnProcesses own(host);
  for (const auto& line : util::lines(psLines)) {
    const auto f = util::fields(line);
    if (f.empty()) continue;
    // The pid goes into the command bare, so it must be a number and nothing else.
    if (f.size() < 2 || !collect::isPID(f[1])) return {};
    if (!own.excludes(f[1])) return f[1];
  }
  return {};
}

// The unit of the first process whose ps line mentions the type, for miners that run inside a
// unit under a name the miner tables do not know.
std::string unitFromProcessList(const executil::Host& host, const std::string& processType) {
  // "--" keeps a type beginning with "-" a pattern; the searching shell's own line holds the
  // word grep and is dropped with the grep lines. Every line is looked at: the agent's own
  // children may mention the type too.
  const auto ps = runShell(
      host, kPsTimeout, "ps aux | grep -i -- " + util::shellQuote(processType) + " | grep -v grep");
  if (!ps.ok() || util::trimSpace(ps.output).empty()) return {};
  const std::string pid = firstForeignPID(host, ps.output);
  if (pid.empty()) return {};

  const auto cg =
      runShell(host, kCgroupTimeout,
               "cat /proc/" + pid + "/cgroup 2>/dev/null | grep system.slice | head -n 1");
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
    if (t && t->kind == "systemd") service = t->service;
  }
  if (service.empty() && !processType.empty()) service = unitFromProcessList(host, processType);
  if (service.empty()) return HandlerResult::fail("service name not found");

  std::string line;
  if (action == "stop" || action == "start" || action == "restart") {
    line = collect::minerUnitCommand(action, service);
  } else if (action == "status") {
    // "--" ends systemctl's options, so a service name beginning with "-" stays a unit name.
    line = "systemctl status --no-pager -- " + util::shellQuote(service);
  } else {
    return HandlerResult::fail("unknown action: " + action);
  }

  auto run = runShell(host, collect::kMinerUnitCommandTimeout, line);
  if (!run.ok()) return HandlerResult::fail(run.error);
  HandlerResult out;
  out.result["stdout"] = std::move(run.output);
  out.result["stderr"] = "";
  out.result["serviceName"] = service;
  return out;
}

}  // namespace kolv::agent
