#pragma once

#include <functional>

#include "agent/config.h"
#include "agent/metrics_report.h"
#include "executil/runner.h"
#include "wire/conn.h"

namespace kolv::agent {

// One metrics tick: gathers the report and sends it as one "metrics" envelope on the link. Returns
// false exactly when writing the frame failed, which ends the session. A fault inside the tick is
// logged and ends only that tick.
bool runMetricsTick(const wire::Link& link, const Config& settings,
                    const executil::Host& host = executil::realHost());

// Hands every finished collection of the metrics ticks to observer (the watchdog), on the tick's
// thread; an empty function removes it. Set before the session loop starts.
void setTickObserver(std::function<void(const MetricsSnapshot&)> observer);

// Gathers one report and prints its payload as indented JSON on standard output (-print-metrics).
// Returns the process exit status.
int printMetrics(const executil::Host& host = executil::realHost());

}  // namespace kolv::agent
