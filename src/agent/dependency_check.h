#pragma once

// The start-up check for the external tools the telemetry readers rely on.

#include "executil/runner.h"

namespace kolv::agent {

// Looks for each required and optional monitoring tool on the host (one "bash -c" probe each,
// 1 second apiece, 10 seconds for all) and logs which are missing. Purely informative: every
// reader copes with a missing tool itself, so the outcome changes nothing and never stops the
// agent.
void checkDependencies(const executil::Host& host);

}  // namespace kolv::agent
