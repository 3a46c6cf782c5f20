#include "watchdog/units.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "collect/hashrate_parse.h"
#include "util/text.h"

namespace kolv::watchdog {

namespace {

constexpr int64_t kMaxSeconds = int64_t{10} * 366 * 24 * 3600;

}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  text = util::trimSpace(text);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (text.size() > 12) return std::nullopt;
    const auto n = util::parseInt(text);
    if (!n || *n > kMaxSeconds) return std::nullopt;
    return std::chrono::seconds(*n);
  }
  static constexpr std::pair<char, int64_t> kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  int64_t total = 0;
  size_t next = 0;  // the first unit still allowed, so "5m1h" and "1h1h" are refused
  size_t i = 0;
  while (i < text.size()) {
    const size_t digits = text.find_first_not_of("0123456789", i);
    if (digits == i || digits == std::string_view::npos || digits - i > 12) return std::nullopt;
    const auto n = util::parseInt(text.substr(i, digits - i));
    if (!n) return std::nullopt;
    const char unit = text[digits];
    size_t u = next;
    while (u < std::size(kUnits) && kUnits[u].first != unit) ++u;
    if (u == std::size(kUnits)) return std::nullopt;
    total += *n * kUnits[u].second;
    if (total > kMaxSeconds) return std::nullopt;
    next = u + 1;
    i = digits + 1;
  }
  return std::chrono::seconds(total);
}

std::optional<double> parseHashrate(std::string_view text) {
  text = util::trimSpace(text);
  if (text.empty()) return std::nullopt;
  std::optional<double> v;
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) {
    v = util::parseFiniteFloat(text);
  } else {
    v = collect::hashesPerSecond(text);
  }
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

std::string formatHashrate(double v) {
  static constexpr std::pair<const char*, double> kUnits[] = {
      {"EH/s", 1e18}, {"PH/s", 1e15}, {"TH/s", 1e12}, {"GH/s", 1e9},
      {"MH/s", 1e6},  {"kH/s", 1e3},  {"H/s", 1}};
  if (!std::isfinite(v) || v < 0) v = 0;
  for (const auto& [unit, scale] : kUnits) {
    if (v >= scale || scale == 1) {
      std::string n = fmt::format("{:.2f}", v / scale);
      while (n.back() == '0') n.pop_back();
      if (n.back() == '.') n.pop_back();
      return n + " " + unit;
    }
  }
  return "0 H/s";
}

}  // namespace kolv::watchdog
