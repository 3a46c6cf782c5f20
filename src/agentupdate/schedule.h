#pragma once

// Handing the verified build to the installer, which must run outside the agent's service because
// it stops that service.

#include <string>

#include "agentupdate/update_files.h"
#include "executil/runner.h"

namespace kolv::agentupdate {

// Writes /run/kolv-agent-update.env: "BIN=%q\nNEW=%q\n" with binPath and the new build's path, as
// shell assignments for the install script (0644 when created, replacing an older one), and
// beside it /run/kolv-agent-update.sha256 (written anew; on failure neither file is left): the
// digest the build was verified against and a newline, readable by root alone. The script installs
// only a build with that digest and calls the update a success only when BIN then holds it.
Error writeUpdateEnv(const executil::Host& host, const std::string& binPath,
                     const std::string& newSha256);

// Starts the installer, trying in turn "systemctl start --no-block kolv-agent-update.service", an
// immediate at job (when at is on the search path) and a transient unit
// "kolv-agent-update-<unix time>" from systemd-run. Each way used is noted in the update log.
Error scheduleInstall(const executil::Host& host);

}  // namespace kolv::agentupdate
