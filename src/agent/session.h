#pragma once

#include <stop_token>

#include "agent/config.h"
#include "agent/service_monitor.h"
#include "executil/runner.h"

namespace kolv::agent {

// Holds the connection to the backend until a signal (0) or an invalid endpoint (1) ends it.
int runSessionLoop(const Config& settings);

// The same loop, ended by a stop request on the token instead of a signal (tests drive it so).
int runSessionLoop(const Config& settings, std::stop_token stop);

// The same loop with the metrics ticks and commands run on host, which must outlive every command
// task the loop starts (benchmarks drive it with tools that answer at once).
int runSessionLoop(const Config& settings, std::stop_token stop, const executil::Host& host);

// The same loop reporting its state and progress to the service manager through monitor.
int runSessionLoop(const Config& settings, std::stop_token stop, const executil::Host& host,
                   ServiceMonitor& monitor);

}  // namespace kolv::agent
