#pragma once

#include "agent/config.h"
#include "executil/runner.h"
#include "wire/conn.h"

namespace kolv::agent {

// One metrics tick: gathers the report and sends it as one "metrics" envelope on the link. Returns
// false exactly when writing the frame failed, which ends the session. A fault inside the tick is
// logged and ends only that tick.
bool runMetricsTick(const wire::Link& link, const Config& settings,
                    const executil::Host& host = executil::realHost());

// Gathers one report and prints its payload as indented JSON on standard output (-print-metrics).
// Returns the process exit status.
int printMetrics(const executil::Host& host = executil::realHost());

}  // namespace kolv::agent
