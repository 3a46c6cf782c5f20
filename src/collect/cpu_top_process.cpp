#include <algorithm>
#include <chrono>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

// Sums %cpu per command name, so a miner with many worker processes ranks as one; the shell tools
// of this very query and the kernel's own housekeeping are left out.
constexpr std::string_view kRankingScript =
    R"(ps -eo comm:50,%cpu --sort=-%cpu | awk '{if ($1 !~ /^(ps|kswapd0|systemd|bash|awk|sed)$/) cpu[$1]+=$2} END {for (p in cpu) printf "%-50s %s\n", p, cpu[p]}' | sort -k2 -nr | head -n1)";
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

std::optional<TopProc> parseTopRanking(std::string_view line) {
  const auto words = util::fields(line);
  if (words.size() < 2) return std::nullopt;
  TopProc top;
  top.name = words[0];
  top.cpuPct = util::parseFiniteFloat(words[1]).value_or(0);
  return top;
}

std::optional<TopProc> TopCPUProcess(const executil::Host& host,
                                     const executil::Deadline& deadline) {
  // A failed run or an empty ranking gives fewer than two words.
  auto top = parseTopRanking(
      runScriptTrimmed(host, deadline, kRankingTimeout, std::string(kRankingScript)));
  if (!top) return std::nullopt;
  top->uptimeSec = processAge(host, deadline, top->name);
  return top;
}

}  // namespace kolv::collect
