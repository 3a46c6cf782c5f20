#include "agent/startup.h"

namespace kolv::agent {

std::optional<Settings> startup(int, char**, int*) { return Settings{}; }

}  // namespace kolv::agent
