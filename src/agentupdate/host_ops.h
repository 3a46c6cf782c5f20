#pragma once

// The few host operations the update steps share: writing a whole file with an error text, running
// a scheduling tool, and finding a program on the search path.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agentupdate/update_files.h"
#include "executil/runner.h"

namespace kolv::agentupdate {

// A tool of the update (systemctl, bash, systemd-run) returns at once or never; the limit only
// keeps a wedged one from holding the update for ever.
inline constexpr std::chrono::seconds kToolTimeout{60};

// Writes data to path: created with mode when missing, truncated (keeping its mode) otherwise.
// The error reads like "open /etc/x: permission denied".
Error writeWholeFile(const std::string& path, std::string_view data, unsigned mode);

// Runs name with args through host's runner under kToolTimeout; its output is discarded. True on
// success.
bool runTool(const executil::Host& host, const std::string& name,
             const std::vector<std::string>& args);

// True when an executable file called name is in one of the search path's directories (the
// agent's PATH), looked up under host's root.
bool onSearchPath(const executil::Host& host, const std::string& name);

}  // namespace kolv::agentupdate
