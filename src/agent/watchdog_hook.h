#pragma once

// Starts the local watchdog when its settings turn it on, fed by the metrics ticks.

#include <memory>

#include "agent/config.h"
#include "agent/service_monitor.h"
#include "executil/runner.h"
#include "watchdog/watchdog.h"

namespace kolv::agent {

// Null when the watchdog is off. Keep the result alive while the session loop runs.
std::unique_ptr<watchdog::Watchdog> startWatchdog(const Config& settings,
                                                  const executil::Host& host,
                                                  ServiceMonitor& monitor);

}  // namespace kolv::agent
