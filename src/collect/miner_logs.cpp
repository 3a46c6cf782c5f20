#include <chrono>
#include <set>
#include <string>

#include "collect/miner.h"
#include "collect/miner_detail.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kJournalTimeout = 5s;
constexpr auto kSpeedTimeout = 6s;
// Enough recent log for the newest speed lines or device table.
constexpr int64_t kHashrateLogLines = 400;

std::string journalCommand(std::string_view unit, std::string_view tail) {
  return "journalctl -u " + util::shellQuote(unit) + ".service " + std::string(tail);
}

}  // namespace

std::string findPIDForHint(const executil::Host& host, const executil::Deadline& deadline,
                           std::string_view hint) {
  // The process search leaves out the searching shells, whose command lines hold the hint too:
  // a bare "pgrep -f hint" would name the agent's own shell whenever its PID sorts first.
  return firstPID(searchProcess(host, deadline, hint));
}

std::string readJournal(const executil::Host& host, std::string_view unit, int64_t lines) {
  // A fresh deadline: a log read asked for by the backend must not be cut short by a tick.
  return runScript(host, std::nullopt, kJournalTimeout,
                   journalCommand(unit, "-n " + std::to_string(lines) + " --no-pager 2>/dev/null"));
}

std::string readJournalMinerSpeed(const executil::Host& host, std::string_view unit) {
  return runScript(host, std::nullopt, kSpeedTimeout,
                   journalCommand(unit,
                                  "-n 800 --no-pager 2>/dev/null | grep -E "
                                  "'miner[[:space:]]+speed' | tail -5"));
}

std::string minerLogText(const executil::Host& host, const executil::Deadline& deadline,
                         const std::optional<MinerTarget>& t, int64_t lines) {
  if (!t) return {};
  if (t->kind == "screen" && !t->screenName.empty()) {
    return readScreenTail(host, deadline, t->screenName, lines);
  }
  if (t->kind == "process") {
    const std::string pid = findPIDForHint(host, deadline, t->service);
    const std::string unit = systemdUnitForPID(host, deadline, pid);
    return unit.empty() ? std::string() : readJournal(host, unit, lines);
  }
  if (t->kind == "systemd") return readJournal(host, t->service, lines);
  return {};
}

std::string CPUHashrateFromLogs(const executil::Host& host, const executil::Deadline& deadline) {
  std::vector<std::string> units = {"dragonx", "xmrig"};
  const auto t = ResolveMinerTarget(host, deadline, "cpu");
  if (t && t->kind == "systemd" && !t->service.empty()) units.insert(units.begin(), t->service);

  std::set<std::string> tried;
  for (const auto& unit : units) {
    if (unit.empty() || !tried.insert(unit).second) continue;
    const bool active = systemdActive(host, deadline, unit);
    // The two usual CPU miners are read even when stopped: their recent speed is still news.
    if (!active && unit != "dragonx" && unit != "xmrig") continue;
    if (auto hr = parseXmrigHashrate(readJournalMinerSpeed(host, unit)); !hr.empty()) return hr;
    if (auto hr = parseXmrigHashrate(readJournal(host, unit, kHashrateLogLines)); !hr.empty()) {
      return hr;
    }
  }
  return {};
}

GPUHashrates GPUHashratesFromLogs(const executil::Host& host, const executil::Deadline& deadline,
                                  int gpuCount) {
  const auto t = ResolveMinerTarget(host, deadline, "gpu");
  if (!t) return {};
  const std::string text = minerLogText(host, deadline, t, kHashrateLogLines);
  if (text.empty()) return {};
  if (t->processHint == "alpha") return parseAlphaHashrates(text, gpuCount);
  if (t->processHint == "pearl") return parsePearlHashrates(text);
  auto table = parsePearlHashrates(text);
  if (!table.empty()) return table;
  return parseAlphaHashrates(text, gpuCount);
}

MinerLogs FetchMinerLogs(const executil::Host& host, const executil::Deadline& deadline,
                         std::string_view processType, int64_t limit) {
  // The limit comes from the backend; a negative one asks for nothing rather than everything.
  if (limit < 0) limit = 0;
  const auto t = ResolveMinerTarget(host, deadline, processType);
  if (!t) return {};

  std::string text;
  std::string source;
  if (t->kind == "screen") {
    text = readScreenTail(host, deadline, t->screenName, limit);
    source = "screen:" + t->screenName;
  } else if (t->kind == "process") {
    text = minerLogText(host, deadline, t, limit);
    source = "process:" + t->service;
  } else if (t->kind == "systemd") {
    text = readJournal(host, t->service, limit);
    source = "journalctl:" + t->service;
  }

  MinerLogs out;
  out.service = t->service;
  out.source = std::move(source);
  out.lines.emplace();
  const std::string_view trimmed = util::trimSpace(text);
  if (trimmed.empty()) return out;
  auto lines = util::split(trimmed, "\n");
  if (static_cast<int64_t>(lines.size()) > limit) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  }
  *out.lines = std::move(lines);
  return out;
}

}  // namespace kolv::collect
