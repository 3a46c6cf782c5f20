#pragma once

// The last report in the Prometheus text exposition format: HELP and TYPE lines, escaped label
// values, base units (seconds, watts, celsius, ratios, hashes per second). A figure the report
// left absent has no sample, and a family without samples is not written at all.

#include <optional>
#include <string>
#include <string_view>

#include "agent/report_board.h"

namespace kolv::agent {

std::string formatExposition(const BoardView& view);

// A speed text of the report ("125.4 TH/s", "12.34 KH/s", "980.0 H/s") in hashes per second;
// absent for any other text.
std::optional<double> hashesPerSecond(std::string_view text);

}  // namespace kolv::agent
