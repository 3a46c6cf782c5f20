#pragma once

#include <string>

namespace kolv::agentupdate {

// The path of the running agent binary with symbolic links resolved: the file the installer
// replaces. Falls back to "/usr/bin/kolv-agent-bin" when the system cannot tell.
std::string resolveBinPath();

}  // namespace kolv::agentupdate
