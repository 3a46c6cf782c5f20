#pragma once

// The update log, shared by the agent's update steps and the install script, so one file tells the
// whole story of an update.

#include <ctime>
#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::agentupdate {

// Appends "<RFC 3339 local time> <line>\n" to /var/log/kolv-agent-update.log under host's root,
// creating it with mode 0644. Best effort: a line that cannot be written is dropped.
void appendLog(const executil::Host& host, std::string_view line);

// t as RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC), e.g.
// "2024-05-01T12:00:00+03:00".
std::string formatRFC3339(std::time_t t);

}  // namespace kolv::agentupdate
