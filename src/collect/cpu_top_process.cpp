#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/own_processes.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

// Every process with its parent, age, command name and CPU share; the ranking is made by the
// agent, which knows its own processes (the tools of this very query among them), and the age of
// the process found comes from the same table.
constexpr std::string_view kProcessTableScript = "ps -eo pid=,ppid=,etimes=,comm:50=,%cpu=";
// Names never ranked: shell tools and the kernel's own housekeeping.
constexpr std::array<std::string_view, 6> kUnranked = {"ps",   "kswapd0", "systemd",
                                                       "bash", "awk",     "sed"};
constexpr auto kRankingTimeout = milliseconds(1500);
constexpr auto kLookupTimeout = milliseconds(1200);

// The first process id for a command name: by exact command name, else by command line. The name
// comes from the process table, so it goes in as one quoted shell word.
std::string pidLookupScript(std::string_view name) {
  const std::string word = util::shellQuote(name);
  return "pid=$(ps -C " + word + " -o pid= 2>/dev/null | head -n1); " +
         "if [ -z \"$pid\" ]; then pid=$(pgrep -f -- " + word +
         " 2>/dev/null | head -n1); fi; echo -n \"$pid\"";
}

bool isProcessId(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> processAge(const executil::Host& host, const executil::Deadline& deadline,
                                  std::string_view name) {
  const std::string pid = runScriptTrimmed(host, deadline, kLookupTimeout, pidLookupScript(name));
  // Only a bare number goes into the next command line unquoted.
  if (!isProcessId(pid)) return std::nullopt;
  return util::parseInt(
      runScriptTrimmed(host, deadline, kLookupTimeout, "ps -o etimes= -p " + pid));
}

}  // namespace

std::optional<TopProc> rankProcesses(std::string_view table, std::optional<int64_t> self) {
  struct Row {
    int64_t parent;
    std::optional<int64_t> age;
    std::string name;
    bool wholeName;  // the command name has no blank: ps -C would find the process by it
    double cpu;
  };
  std::map<int64_t, Row> rows;  // by process id, as ps lists them
  for (const auto& line : util::lines(table)) {
    // "pid ppid etimes name cpu": a name with blanks is known by its first word, as ps users read
    // it, and the figure is the word after that, as the ranking always took it.
    const auto words = util::fields(line);
    if (words.size() < 5) continue;
    const auto pid = util::parseInt(words[0]);
    const auto parent = util::parseInt(words[1]);
    if (!pid || !parent) continue;
    // The figure's leading number, 0 when there is none ("12.5", "n/a").
    const double cpu = std::strtod(words[4].c_str(), nullptr);
    rows[*pid] = Row{*parent, util::parseInt(words[2]), words[3], words.size() == 5,
                     std::isfinite(cpu) ? cpu : 0};
  }
  // The agent and every process below it, found by walking up the table.
  const auto own = [&](int64_t pid) {
    for (size_t depth = 0; depth <= rows.size(); ++depth) {
      if (self && pid == *self) return true;
      const auto it = rows.find(pid);
      if (it == rows.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  std::map<std::string, double> byName;
  for (const auto& [pid, row] : rows) {
    if (std::find(kUnranked.begin(), kUnranked.end(), row.name) != kUnranked.end() || own(pid))
      continue;
    byName[row.name] += row.cpu;
  }
  const auto best =
      std::max_element(byName.begin(), byName.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
  if (best == byName.end()) return std::nullopt;
  // The share as six significant digits, as the ranking always gave it.
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", best->second);
  TopProc top{best->first, util::parseFiniteFloat(text).value_or(0), std::nullopt};
  // The age of the first process listed under exactly that name, the one `ps -C` names first.
  for (const auto& [pid, row] : rows) {
    if (row.wholeName && row.name == top.name) {
      top.uptimeSec = row.age;
      break;
    }
  }
  return top;
}

std::optional<TopProc> TopCPUProcess(const executil::Host& host,
                                     const executil::Deadline& deadline) {
  // A failed run or an empty table ranks nothing.
  auto top =
      rankProcesses(runScript(host, deadline, kRankingTimeout, std::string(kProcessTableScript)),
                    OwnProcesses(host).self());
  if (!top) return std::nullopt;
  // A name the table does not list whole (a command name with blanks) is looked up as before.
  if (!top->uptimeSec) top->uptimeSec = processAge(host, deadline, top->name);
  return top;
}

}  // namespace kolv::collect
