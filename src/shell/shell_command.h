#pragma once

// What a terminal runs: a login shell of the chosen user, started the way the rig's own tools
// would switch to that user.

#include <string>
#include <vector>

#include "shell/pty_process.h"
#include "shell/user_database.h"

namespace kolv::shell {

// "runuser -l USER" (or "su -l USER" without runuser) in USER's home, or "/bin/bash -l" in the
// agent's own directory when username is empty. env becomes the process's whole environment.
ProcessSpec shellCommand(const std::string& username, const UserDatabase& users,
                         bool runuserAvailable, std::vector<std::string> env);

// The environment for a terminal: the given entries with every TERM entry and the agent-only
// variables (its token, the service manager's) dropped, and "TERM=xterm-256color" appended last (a
// raw environment would let the first TERM win).
std::vector<std::string> shellEnvironment(const char* const* environ);

// The user name reported to the backend: shellUser, or "root" when none was found.
std::string displayShellUser(const std::string& shellUser);

}  // namespace kolv::shell
