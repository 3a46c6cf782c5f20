#pragma once

#include <optional>

#include "agent/settings.h"

namespace kolv::agent {

// Start-up: digest, options, configuration, dependency check, registration, saving. Returns the
// settings, or nullopt with the exit status when the program must end now (options).
std::optional<Settings> startup(int argc, char** argv, int* exitStatus);

}  // namespace kolv::agent
