// Miner logs and the screen listing: the three speed parsers, the journal prefix, and the miner
// search and log readers with every tool answering the same text. The first byte picks the part;
// for the status-line parser the second byte is the GPU count.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "collect/hashrate_parse.h"
#include "collect/miner.h"
#include "collect/miner_detail.h"
#include "util/text.h"

namespace {

using namespace kolv;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "<finite number> <unit>".
void requireSpeedText(std::string_view text, std::string_view unit) {
  fuzz::require(endsWith(text, unit), "speed without its unit");
  const auto number = util::parseFiniteFloat(text.substr(0, text.size() - unit.size()));
  fuzz::require(number.has_value(), "speed figure is not a finite number");
}

void xmrig(std::string_view text) {
  const std::string hr = collect::parseXmrigHashrate(text);
  if (hr.empty()) return;
  requireSpeedText(hr, endsWith(hr, " KH/s") ? " KH/s" : " H/s");
}

// The table rows carry the figure as the miner printed it: digits and dots, then the unit.
void requireTable(const collect::GPUHashrates& table) {
  for (const auto& [index, speed] : table) {
    fuzz::require(index >= 0, "negative GPU index");
    fuzz::require(endsWith(speed, " TH/s") && speed.size() > 5,
                  "table speed without figure or unit");
    const std::string_view figure = std::string_view(speed).substr(0, speed.size() - 5);
    fuzz::require(figure.find_first_not_of("0123456789.") == std::string_view::npos,
                  "table speed figure holds more than digits and dots");
  }
}

void pearl(std::string_view text) {
  const auto table = collect::parsePearlHashrates(text);
  requireTable(table);
  // Rows are numbered from 0 without gaps.
  int64_t expected = 0;
  for (const auto& entry : table) {
    fuzz::require(entry.first == expected++, "gap in the device table's rows");
  }
}

void journalPrefix(std::string_view text) {
  for (const auto& line : util::split(text, "\n")) {
    const std::string_view msg = collect::stripJournalPrefix(line);
    const bool inside =
        msg.data() >= line.data() && msg.data() + msg.size() <= line.data() + line.size();
    fuzz::require(inside, "journal message outside its line");
    fuzz::require(msg.size() <= line.size(), "journal message longer than its line");
  }
}

// One reader over a listing, process table or log (mode picks the reader, the miner type and the
// line limit), so each input costs a few dozen canned runs at most.
void minerOnHost(std::string_view text, unsigned mode) {
  testing::ScriptedRunner runner;
  const auto host = fuzz::cannedHost(runner, std::string(text));
  static constexpr std::string_view kTypes[] = {"gpu", "cpu", "hdd", "pearl", "-x"};
  const std::string_view type = kTypes[(mode / 4) % std::size(kTypes)];
  switch (mode % 4) {
    case 0:
      if (const auto t = collect::discoverScreen(host, std::nullopt, collect::gpuProfiles())) {
        fuzz::require(t->kind == "screen" && !t->service.empty(), "screen target without its hint");
      }
      break;
    case 1: {
      const int64_t limit = mode % 7;
      const auto logs = collect::FetchMinerLogs(host, std::nullopt, type, limit);
      if (logs.lines) {
        fuzz::require(static_cast<int64_t>(logs.lines->size()) <= limit,
                      "more log lines than asked");
        fuzz::require(logs.source.starts_with("journalctl:") ||
                          logs.source.starts_with("screen:") || logs.source.starts_with("process:"),
                      "log source of no known kind");
      }
      break;
    }
    case 2:
      requireTable(collect::GPUHashratesFromLogs(host, std::nullopt, static_cast<int>(mode % 3)));
      break;
    default: {
      const std::string cpu = collect::CPUHashrateFromLogs(host, std::nullopt);
      if (!cpu.empty()) requireSpeedText(cpu, endsWith(cpu, " KH/s") ? " KH/s" : " H/s");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  switch (in.selector % 5) {
    case 0:
      xmrig(in.rest);
      break;
    case 1: {
      if (in.rest.empty()) break;
      const int gpuCount = static_cast<int>(static_cast<uint8_t>(in.rest[0])) - 8;
      requireTable(collect::parseAlphaHashrates(in.rest.substr(1), gpuCount));
      break;
    }
    case 2:
      pearl(in.rest);
      break;
    case 3:
      journalPrefix(in.rest);
      break;
    default:
      minerOnHost(in.rest, in.selector / 5u);
      break;
  }
  return 0;
}
