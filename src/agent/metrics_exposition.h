#pragma once

// The last report in the Prometheus text exposition format: HELP and TYPE lines, escaped label
// values, base units (seconds, watts, celsius, ratios, hashes per second). A figure the report
// left absent has no sample, and a family without samples is not written at all.

#include <optional>
#include <string>
#include <string_view>

#include "agent/report_board.h"
#include "collect/hashrate_parse.h"

namespace kolv::agent {

std::string formatExposition(const BoardView& view);

using collect::hashesPerSecond;

}  // namespace kolv::agent
