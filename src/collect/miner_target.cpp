#include <chrono>

#include "collect/miner.h"
#include "collect/miner_detail.h"
#include "collect/own_processes.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

// Each probe is short: resolution may run twenty of them per metrics cycle.
constexpr auto kProbeTimeout = 2s;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

MinerTarget target(std::string kind, std::string service, const MinerProfile& p,
                   std::string screenName = {}) {
  return MinerTarget{std::move(kind), std::move(service), p.id, std::move(screenName)};
}

// A process found by name may still belong to an active unit; then the unit is the better handle
// (its journal holds the log, systemctl can restart it).
MinerTarget unitOrProcess(const executil::Host& host, const executil::Deadline& deadline,
                          std::string_view pid, const std::string& hint, const MinerProfile& p) {
  std::string unit = systemdUnitForPID(host, deadline, pid);
  if (!unit.empty() && systemdActive(host, deadline, unit))
    return target("systemd", std::move(unit), p);
  return target("process", hint, p);
}

}  // namespace

const std::vector<MinerProfile>& gpuProfiles() {
  static const std::vector<MinerProfile> profiles = {
      {"pearl",
       {"pearl-miner", "pearl-cuda-miner", "pearl"},
       {"pearl-cuda-miner", "pearl-miner", "pearl"},
       {"pearl", "pearl-miner"}},
      {"alpha",
       {"alpha-miner", "alpha_miner", "alpha-miner-beta"},
       {"alpha-miner", "alpha_miner", "alpha-miner-beta"},
       {"alpha", "alpha-miner"}},
      {"lolminer", {"lolminer"}, {"lolMiner", "lolminer"}, {"lolminer", "lol"}},
      {"rigel", {"rigel"}, {"rigel"}, {"rigel"}},
  };
  return profiles;
}

std::vector<std::string> minerCandidates(std::string_view normalisedType) {
  if (normalisedType == "cpu") return {"dragonx", "xmrig"};
  if (normalisedType == "hdd") return {"chia", "chiadrive", "madmax"};
  if (normalisedType.empty()) return {};
  return {std::string(normalisedType)};
}

bool systemdActive(const executil::Host& host, const executil::Deadline& deadline,
                   std::string_view unit) {
  // "--" keeps a unit name beginning with "-" from being read as an option.
  const auto r =
      runScriptResult(host, deadline, kProbeTimeout,
                      "systemctl is-active -- " + util::shellQuote(unit) + ".service 2>/dev/null");
  return r.ok() && util::trimSpace(r.output) == "active";
}

std::string systemdUnitForPID(const executil::Host& host, const executil::Deadline& deadline,
                              std::string_view pid) {
  // The pid comes from tool output (nvidia-smi, pgrep) and is inserted bare, so anything but
  // digits (a forged process name spilling into the pid column) must never reach the shell.
  if (!isPID(pid)) return {};
  return runScriptTrimmed(
      host, deadline, kProbeTimeout,
      "cat /proc/" + std::string(pid) +
          R"(/cgroup 2>/dev/null | grep -oE 'system\.slice/[^/]+\.service' | head -1 | sed 's|system.slice/||;s|\.service||')");
}

const MinerProfile* matchProfileByProcess(std::string_view name) {
  const std::string lower = util::toLower(name);
  for (const auto& p : gpuProfiles()) {
    for (const auto& proc : p.procs) {
      if (contains(lower, util::toLower(proc))) return &p;
    }
  }
  return nullptr;
}

bool isExcludedGPUProcess(std::string_view name) {
  static constexpr std::string_view kExcluded[] = {"xorg", "gnome", "remote-desktop", "shell"};
  const std::string lower = util::toLower(name);
  for (auto e : kExcluded) {
    if (contains(lower, e)) return true;
  }
  return false;
}

std::string firstPID(std::string_view line) {
  const auto f = util::fields(line);
  return f.empty() ? std::string() : f.front();
}

std::optional<MinerTarget> discoverActiveSystemd(const executil::Host& host,
                                                 const executil::Deadline& deadline,
                                                 const std::vector<MinerProfile>& profiles) {
  const OwnProcesses own(host);
  for (const auto& p : profiles) {
    for (const auto& unit : p.services) {
      // A type that names the agent's own unit must not make the agent act on itself.
      if (own.isOwnUnit(unit)) continue;
      if (systemdActive(host, deadline, unit)) return target("systemd", unit, p);
    }
  }
  return std::nullopt;
}

std::optional<MinerTarget> discoverScreen(const executil::Host& host,
                                          const executil::Deadline& deadline,
                                          const std::vector<MinerProfile>& profiles) {
  const std::string listing =
      runScript(host, deadline, kProbeTimeout, "screen -ls 2>/dev/null || true");
  const std::string lower = util::toLower(listing);
  for (const auto& p : profiles) {
    std::vector<std::string> hints = p.screens;
    hints.insert(hints.end(), p.procs.begin(), p.procs.end());
    for (const auto& hint : hints) {
      const std::string h = util::toLower(hint);
      if (!contains(lower, h)) continue;
      for (const auto& line : util::split(listing, "\n")) {
        if (!contains(util::toLower(line), h)) continue;
        const auto f = util::fields(line);
        if (f.empty()) continue;
        // A listing line starts with PID.name: 12345.pearl.1 is the session "pearl.1".
        const std::string& field = f.front();
        const size_t dot = field.find('.');
        std::string name = dot == std::string::npos ? field : field.substr(dot + 1);
        return target("screen", hint, p, std::move(name));
      }
    }
  }
  return std::nullopt;
}

std::string searchProcess(const executil::Host& host, const executil::Deadline& deadline,
                          std::string_view hint) {
  // The grep filter drops the searching shell's own line, whose command text holds the word grep;
  // "--" keeps a hint beginning with "-" a pattern. Every line is looked at, not just the first:
  // the agent's own children (other probes, commands, terminals) may name the hint too.
  const std::string out =
      runScript(host, deadline, kProbeTimeout,
                "pgrep -af -- " + util::shellQuote(hint) + " 2>/dev/null | grep -v grep");
  if (util::trimSpace(out).empty()) return {};
  const OwnProcesses own(host);
  for (auto& line : util::lines(out)) {
    const std::string pid = firstPID(line);
    if (!pid.empty() && !own.excludes(pid)) return std::move(line);
  }
  return {};
}

std::optional<MinerTarget> discoverProcess(const executil::Host& host,
                                           const executil::Deadline& deadline,
                                           const std::vector<MinerProfile>& profiles) {
  for (const auto& p : profiles) {
    for (const auto& hint : p.procs) {
      const std::string out = searchProcess(host, deadline, hint);
      if (util::trimSpace(out).empty()) continue;
      return unitOrProcess(host, deadline, firstPID(out), hint, p);
    }
  }
  return std::nullopt;
}

std::optional<MinerTarget> discoverFromGPUProcesses(const executil::Host& host,
                                                    const executil::Deadline& deadline) {
  const std::string out = runScript(
      host, deadline, kProbeTimeout,
      "nvidia-smi --query-compute-apps=pid,process_name --format=csv,noheader 2>/dev/null");
  if (util::trimSpace(out).empty()) return std::nullopt;
  const OwnProcesses own(host);
  for (const auto& line : util::split(out, "\n")) {
    const auto parts = util::split(line, ",");
    if (parts.size() < 2) continue;
    const std::string_view pid = util::trimSpace(parts[0]);
    const std::string_view procName = util::trimSpace(parts[1]);
    if (pid.empty() || isExcludedGPUProcess(procName)) continue;
    const MinerProfile* p = matchProfileByProcess(procName);
    if (p == nullptr || own.excludes(pid)) continue;

    std::string unit = systemdUnitForPID(host, deadline, pid);
    if (!unit.empty() && systemdActive(host, deadline, unit))
      return target("systemd", std::move(unit), *p);

    const std::string cmdline = util::toLower(
        runScript(host, deadline, kProbeTimeout,
                  R"(tr '\0' ' ' < /proc/)" + std::string(pid) + "/cmdline 2>/dev/null"));
    for (const auto& hint : p->procs) {
      if (contains(cmdline, util::toLower(hint))) return target("process", hint, *p);
    }
  }
  return std::nullopt;
}

std::optional<MinerTarget> resolveGPUMiner(const executil::Host& host,
                                           const executil::Deadline& deadline) {
  const auto& profiles = gpuProfiles();
  if (auto t = discoverActiveSystemd(host, deadline, profiles)) return t;
  if (auto t = discoverFromGPUProcesses(host, deadline)) return t;
  if (auto t = discoverScreen(host, deadline, profiles)) return t;
  return discoverProcess(host, deadline, profiles);
}

std::optional<MinerTarget> resolveGenericMiner(const executil::Host& host,
                                               const executil::Deadline& deadline,
                                               const std::vector<std::string>& candidates) {
  if (candidates.empty()) return std::nullopt;
  const std::vector<MinerProfile> custom = {{"custom", candidates, candidates, candidates}};
  if (auto t = discoverActiveSystemd(host, deadline, custom)) return t;
  if (auto t = discoverScreen(host, deadline, custom)) return t;
  return discoverProcess(host, deadline, custom);
}

std::optional<MinerTarget> ResolveMinerTarget(const executil::Host& host,
                                              const executil::Deadline& deadline,
                                              std::string_view processType) {
  const std::string type = util::toLower(util::trimSpace(processType));
  if (type == "gpu") return resolveGPUMiner(host, deadline);
  return resolveGenericMiner(host, deadline, minerCandidates(type));
}

std::string minerUnitCommand(std::string_view action, std::string_view service) {
  // "--" ends systemctl's options, so a service name beginning with "-" stays a unit name.
  return "sudo systemctl " + std::string(action) + " -- " + util::shellQuote(service);
}

}  // namespace kolv::collect
