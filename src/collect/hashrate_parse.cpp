#include "collect/hashrate_parse.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "util/text.h"

namespace kolv::collect {

// The journal line prefix that stripJournalPrefix removes, as a pattern.
constexpr const char* kJournalMsgPattern =
    R"re(^[^\s]+\s+\d+\s+\d{2}:\d{2}:\d{2}\s+\S+\s+[^:]+:\s*(.*)$)re";

namespace {

// Miner lines are matched byte by byte: a stray byte that is not UTF-8 (a cut-off escape sequence,
// a garbled device name) must not hide an otherwise readable speed line. Every pattern is ASCII,
// so byte matching finds the same lines as rune matching would.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// A pattern that does not compile is a programming fault: stop at the first use rather than
// silently report no speed for ever.
const RE2& compiled(const RE2& re) {
  if (!re.ok()) {
    fmt::print(stderr, "FATAL: bad miner log pattern {}: {}\n", re.pattern(), re.error());
    std::abort();
  }
  return re;
}

const RE2& reXmrigSpeed() {
  static const RE2 re(R"re(miner\s+speed\s+10s/60s/15m\s+[\d.]+\s+([\d.]+)\s+[\d.]+\s+H/s)re",
                      patternOptions());
  return compiled(re);
}

const RE2& reAlphaHR() {
  static const RE2 re(R"re(gpu=(\d+):.*?component=miner status.*?hashrate_th_s=([\d.]+))re",
                      patternOptions());
  return compiled(re);
}

const RE2& rePearlRow() {
  static const RE2 re(
      R"re((?i)(?:NVIDIA|GeForce|Quadro|Tesla|RTX|GTX)[^|\n]*\|\s*([\d.]+)\s*TH/s)re",
      patternOptions());
  return compiled(re);
}

const RE2& reAnyTH() {
  static const RE2 re(R"re(hashrate_th_s=([\d.]+))re", patternOptions());
  return compiled(re);
}

re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}
std::string_view view(re2::StringPiece p) {
  return std::string_view(p.data(), p.size());
}

std::string thText(re2::StringPiece number) {
  std::string out(number.data(), number.size());
  out += " TH/s";
  return out;
}

// Whether the text holds "TH/s" in any letter case, which every table row must.
bool containsTHUnit(std::string_view s) {
  for (size_t i = s.find('/'); i != std::string_view::npos; i = s.find('/', i + 1)) {
    if (i >= 2 && i + 1 < s.size() && (s[i - 2] | 0x20) == 't' && (s[i - 1] | 0x20) == 'h' &&
        (s[i + 1] | 0x20) == 's') {
      return true;
    }
  }
  return false;
}

// Calls fn for every line of text split at "\n" (a trailing empty piece included, as a split
// would give), from the first line to the last.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string cpuRateText(double hashesPerSecond) {
  if (hashesPerSecond >= 1000) return fmt::format("{:.2f} KH/s", hashesPerSecond / 1000);
  return fmt::format("{:.1f} H/s", hashesPerSecond);
}

std::string parseXmrigHashrate(std::string_view text) {
  const RE2& re = reXmrigSpeed();
  // Walk backwards so the newest line wins without scanning the older ones.
  size_t end = text.size();
  while (true) {
    const size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(start, end - start);
    re2::StringPiece speed;
    if (RE2::PartialMatch(piece(line), re, &speed)) {
      if (const auto v = util::parseFiniteFloat(view(speed))) return cpuRateText(*v);
    }
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

GPUHashrates parseAlphaHashrates(std::string_view text, int gpuCount) {
  GPUHashrates table;
  re2::StringPiece rest = piece(text);
  re2::StringPiece index;
  re2::StringPiece speed;
  while (RE2::FindAndConsume(&rest, reAlphaHR(), &index, &speed)) {
    if (const auto i = util::parseInt(view(index))) table[*i] = thText(speed);
  }
  if (!table.empty() || gpuCount <= 0) return table;

  rest = piece(text);
  re2::StringPiece last;
  bool found = false;
  while (RE2::FindAndConsume(&rest, reAnyTH(), &speed)) {
    last = speed;
    found = true;
  }
  if (found) table[0] = thText(last);
  return table;
}

GPUHashrates parsePearlHashrates(std::string_view text) {
  GPUHashrates table;
  int64_t row = 0;
  forEachLine(text, [&](std::string_view line) {
    // The message is part of the line, so a line without any of the texts looked for below
    // cannot be a header, a total or a row: skip it without running the patterns.
    if (line.find("Device Name") == std::string_view::npos &&
        line.find("| Total") == std::string_view::npos && !containsTHUnit(line)) {
      return;
    }
    const std::string_view msg = stripJournalPrefix(line);
    if (msg.find("Device Name") != std::string_view::npos &&
        msg.find("Hashrate") != std::string_view::npos) {
      row = 0;  // a new table: its rows replace the older table's from index 0
      return;
    }
    if (msg.find("| Total") != std::string_view::npos) return;
    re2::StringPiece speed;
    if (RE2::PartialMatch(piece(msg), rePearlRow(), &speed)) table[row++] = thText(speed);
  });
  return table;
}

// The journal prefix "<month> <day> <hh:mm:ss> <host> <ident>: " is read by hand: this runs on
// every candidate line of a 400-line log, and a pattern with a capture costs more than the rest
// of the parse. It accepts exactly what journalPrefixPattern() matches (a test holds the two
// together).
std::string_view stripJournalPrefix(std::string_view line) {
  // Whitespace as the pattern language has it: \s is [\t\n\f\r ], without \v.
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t n = line.size();
  size_t i = 0;
  const auto run = [&](auto pred) {
    const size_t from = i;
    while (i < n && pred(line[i])) ++i;
    return i - from;
  };
  const auto notSpace = [&](char c) { return !space(c); };
  const auto twoDigits = [&] {
    if (i + 2 > n || !digit(line[i]) || !digit(line[i + 1])) return false;
    i += 2;
    return true;
  };
  const auto colon = [&] {
    if (i >= n || line[i] != ':') return false;
    ++i;
    return true;
  };
  if (run(notSpace) == 0 || run(space) == 0 || run(digit) == 0 || run(space) == 0) return line;
  if (!twoDigits() || !colon() || !twoDigits() || !colon() || !twoDigits()) return line;
  if (run(space) == 0 || run(notSpace) == 0 || i >= n || !space(line[i])) return line;
  // The identifier runs to the first colon and may begin with the later blanks of the gap, so it
  // only needs one byte that is not a colon right after the first blank.
  ++i;
  if (i >= n || line[i] == ':') return line;
  const size_t end = line.find(':', i);
  if (end == std::string_view::npos) return line;
  i = end + 1;
  run(space);
  const std::string_view msg = line.substr(i);
  // The message runs to the end of the text and holds no line feed.
  if (msg.find('\n') != std::string_view::npos) return line;
  return msg;
}

const char* journalPrefixPattern() {
  return kJournalMsgPattern;
}

std::optional<double> hashesPerSecond(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"h/s", 1},     {"kh/s", 1e3},  {"mh/s", 1e6}, {"gh/s", 1e9},
      {"th/s", 1e12}, {"ph/s", 1e15}, {"eh/s", 1e18}};
  text = util::trimSpace(text);
  const size_t end = text.find_first_not_of("0123456789.");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  const auto value = util::parseFiniteFloat(text.substr(0, end));
  if (!value) return std::nullopt;
  const std::string unit = util::toLower(util::trimSpace(text.substr(end)));
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return *value * scale;
  }
  return std::nullopt;
}

}  // namespace kolv::collect
