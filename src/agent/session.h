#pragma once

#include <stop_token>

#include "agent/settings.h"

namespace kolv::agent {

// Holds the connection to the backend until a signal (0) or an invalid endpoint (1) ends it.
int runSessionLoop(const Settings& settings);

// The same loop, ended by a stop request on the token instead of a signal (tests drive it so).
int runSessionLoop(const Settings& settings, std::stop_token stop);

}  // namespace kolv::agent
