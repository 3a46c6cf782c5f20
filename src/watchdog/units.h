#pragma once

// The watchdog's settings are written as people write them: durations "90s", "5m", "1h30m" or bare
// seconds, hashrates "120 MH/s", "5 kH/s", "42 TH/s" or bare hashes per second.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::watchdog {

// "90s", "5m", "1h30m", "2h", "300" (seconds); hours, minutes and seconds in that order, each at
// most once, whole numbers; absent for anything else or beyond ten years.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// "120 MH/s", "5kH/s", "42 TH/s" (any letter case, blank optional) or a bare number of hashes per
// second; absent for anything else and for negative figures.
std::optional<double> parseHashrate(std::string_view text);

// A figure for the log: "120 MH/s", "61.2 MH/s", "0 H/s" (the largest unit that keeps the figure at
// 1 or more, at most two decimals).
std::string formatHashrate(double hashesPerSecond);

}  // namespace kolv::watchdog
