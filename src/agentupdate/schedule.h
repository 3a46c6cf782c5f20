#pragma once

// Handing the verified build to the installer, which must run outside the agent's service because
// it stops that service.

#include <string>

#include "agentupdate/update_files.h"
#include "executil/runner.h"

namespace kolv::agentupdate {

// Writes /run/kolv-agent-update.env: "BIN=%q\nNEW=%q\nNEW_SHA256=%q\n" with binPath, the new
// build's path and the digest it was verified against, as shell assignments for the install
// script (0644 when created, replacing an older one). The script installs only a build with that
// digest and calls the update a success only when BIN then holds it.
Error writeUpdateEnv(const executil::Host& host, const std::string& binPath,
                     const std::string& newSha256);

// Starts the installer, trying in turn "systemctl start --no-block kolv-agent-update.service", an
// immediate at job (when at is on the search path) and a transient unit
// "kolv-agent-update-<unix time>" from systemd-run. Each way used is noted in the update log.
Error scheduleInstall(const executil::Host& host);

}  // namespace kolv::agentupdate
