#pragma once

// SIGINT and SIGTERM handling. They are blocked in every thread and received by one thread of
// their own, so no thread of the agent is ever interrupted by them, and the session loop can notice
// them in a dial, a back-off wait or its event wait alike.

#include <stop_token>

namespace kolv::agent {

// Blocks SIGINT and SIGTERM and starts the thread that receives them. Call first in main, before
// any other thread exists, so every thread inherits the mask. Until armInterrupt is called, a
// signal ends the program as its default action would.
void installSignalHandling();

// From now on a SIGINT or SIGTERM requests a stop on the returned token instead of ending the
// program.
std::stop_token armInterrupt();

}  // namespace kolv::agent
