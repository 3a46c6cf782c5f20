#pragma once

#include "agent/settings.h"

namespace kolv::agent {

// Holds the connection to the backend until a signal (0) or an invalid endpoint (1) ends it.
int runSessionLoop(const Settings& settings);

}  // namespace kolv::agent
