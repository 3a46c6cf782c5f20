#include <chrono>
#include <set>
#include <string>

#include "collect/miner.h"
#include "collect/miner_steps.h"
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

std::string findPIDForHint(const executil::Host& host, const executil::Deadline& ctx,
                           std::string_view hint) {
  // The process search leaves out the searching shells, whose command lines hold the hint too:
  // a bare "pgrep -f hint" would name the agent's own shell whenever its PID sorts first.
  return firstPID(searchProcess(host, ctx, hint));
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

std::string minerLogText(const executil::Host& host, const executil::Deadline& ctx,
                         const std::optional<MinerTarget>& t, int64_t lines) {
  if (!t) return {};
  if (t->Kind == "screen" && !t->ScreenName.empty()) {
    return readScreenTail(host, ctx, t->ScreenName, lines);
  }
  if (t->Kind == "process") {
    const std::string pid = findPIDForHint(host, ctx, t->Service);
    const std::string unit = systemdUnitForPID(host, ctx, pid);
    return unit.empty() ? std::string() : readJournal(host, unit, lines);
  }
  if (t->Kind == "systemd") return readJournal(host, t->Service, lines);
  return {};
}

std::string CPUHashrateFromLogs(const executil::Host& host, const executil::Deadline& ctx) {
  std::vector<std::string> units = {"dragonx", "xmrig"};
  const auto t = ResolveMinerTarget(host, ctx, "cpu");
  if (t && t->Kind == "systemd" && !t->Service.empty()) units.insert(units.begin(), t->Service);

  std::set<std::string> tried;
  for (const auto& unit : units) {
    if (unit.empty() || !tried.insert(unit).second) continue;
    const bool active = systemdActive(host, ctx, unit);
    // The two usual CPU miners are read even when stopped: their recent speed is still news.
    if (!active && unit != "dragonx" && unit != "xmrig") continue;
    if (auto hr = parseXmrigHashrate(readJournalMinerSpeed(host, unit)); !hr.empty()) return hr;
    if (auto hr = parseXmrigHashrate(readJournal(host, unit, kHashrateLogLines)); !hr.empty()) {
      return hr;
    }
  }
  return {};
}

GPUHashrates GPUHashratesFromLogs(const executil::Host& host, const executil::Deadline& ctx,
                                  int gpuCount) {
  const auto t = ResolveMinerTarget(host, ctx, "gpu");
  if (!t) return {};
  const std::string text = minerLogText(host, ctx, t, kHashrateLogLines);
  if (text.empty()) return {};
  if (t->ProcessHint == "alpha") return parseAlphaHashrates(text, gpuCount);
  if (t->ProcessHint == "pearl") return parsePearlHashrates(text);
  auto table = parsePearlHashrates(text);
  if (!table.empty()) return table;
  return parseAlphaHashrates(text, gpuCount);
}

MinerLogs FetchMinerLogs(const executil::Host& host, const executil::Deadline& ctx,
                         std::string_view processType, int64_t limit) {
  // The limit comes from the backend; a negative one asks for nothing rather than everything.
  if (limit < 0) limit = 0;
  const auto t = ResolveMinerTarget(host, ctx, processType);
  if (!t) return {};

  std::string text;
  std::string source;
  if (t->Kind == "screen") {
    text = readScreenTail(host, ctx, t->ScreenName, limit);
    source = "screen:" + t->ScreenName;
  } else if (t->Kind == "process") {
    text = minerLogText(host, ctx, t, limit);
    source = "process:" + t->Service;
  } else if (t->Kind == "systemd") {
    text = readJournal(host, t->Service, limit);
    source = "journalctl:" + t->Service;
  }

  MinerLogs out;
  out.service = t->Service;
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
