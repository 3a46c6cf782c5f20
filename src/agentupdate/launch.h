#pragma once

// The agent's side of one self-update: prepare the installer, fetch and prove the new build, and
// start the installer as a job of its own. The command is answered once the installer is started;
// the swap itself and any rollback happen after the agent has been stopped.

#include <optional>
#include <string>

#include "executil/runner.h"
#include "wire/json.h"

namespace kolv::agentupdate {

struct LaunchResult {
  wire::json result = wire::json::object();  // the command's result map on success
  std::optional<std::string> error;          // set on failure
};

// Runs one update under host (file paths under its root, tools through its runner). With trusted
// update keys (trusted_keys.h) the build must also carry a signature by one of them. Only one
// update runs at a time in this process: another one asked for meanwhile fails at once, since both
// would share the fixed file names.
LaunchResult LaunchDetached(const executil::Host& host, const std::string& downloadURL,
                            const std::string& expectedSHA, const std::string& binaryName);

}  // namespace kolv::agentupdate
