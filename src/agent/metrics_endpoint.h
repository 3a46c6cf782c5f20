#pragma once

// The optional scrape listener for Prometheus: off unless an address is set.

#include <memory>

#include "agent/config.h"
#include "wire/scrape_server.h"

namespace kolv::agent {

// Starts the listener when the settings name an address, logging where it listens or why it could
// not; nullptr when it is off or did not start (the agent runs on without it). The listener stops
// when the result is destroyed.
std::unique_ptr<wire::ScrapeServer> startMetricsEndpoint(
    const Config& settings, const wire::ScrapeLimits& limits = wire::ScrapeLimits{});

}  // namespace kolv::agent
