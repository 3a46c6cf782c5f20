#pragma once

// The installer that lives outside the agent: a bash script that swaps the binary and rolls back,
// and the oneshot systemd unit that runs it. Both are built into the agent so every update brings
// them back to the known text.

#include <string_view>

#include "agentupdate/update_files.h"
#include "executil/runner.h"

namespace kolv::agentupdate {

// The install script, written to /usr/local/lib/kolv/run-update.sh.
extern const std::string_view kInstallScript;
// The update unit, written to /etc/systemd/system/kolv-agent-update.service.
extern const std::string_view kUpdateUnit;

// Creates /usr/local/lib/kolv (0755, with parents), and writes the script (0755 when created) and
// the unit (0644 when created) when they are missing or differ from the built-in texts; existing
// files keep their mode. After writing the unit, runs "systemctl daemon-reload" (outcome ignored).
// Paths are under host's root; systemctl runs through host's runner.
Error ensureUpdateInfrastructure(const executil::Host& host);

}  // namespace kolv::agentupdate
