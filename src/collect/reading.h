#pragma once

// What the telemetry readers share about figures: turning a printed figure into a plausible
// reading, and pausing between two samples of a counter.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "executil/runner.h"

namespace kolv::collect {

// Waits between two samples of a counter. Tests pass one that returns at once.
using Pause = std::function<void(std::chrono::nanoseconds, const executil::Deadline&)>;

// Sleeps for d, but never past the caller's deadline: a sample taken after it would fail anyway.
void sleepWithin(std::chrono::nanoseconds d, const executil::Deadline& deadline);

// The text parsed as a finite decimal number strictly between lo and hi, or nullopt. NaN and the
// infinities never count as a reading.
std::optional<double> parseReading(std::string_view text, double lo, double hi);

// Plausible windows, both ends excluded.
inline constexpr double kMaxTempC = 200;
inline constexpr double kMaxPowerW = 1000;

}  // namespace kolv::collect
