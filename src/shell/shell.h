#pragma once

// Remote terminals over the agent's connection: the backend opens login shells on PTYs of the rig
// ("shell_open"), types into them ("shell_input"), resizes ("shell_resize") and closes them
// ("shell_close"); the agent answers "shell_ready"/"shell_error", streams "shell_output" and
// reports "shell_closed".

#include <optional>
#include <string>

#include "executil/runner.h"
#include "shell/message_kind.h"
#include "wire/conn.h"

namespace kolv::shell {

// Takes one decoded inbound message: returns true for the four shell message types (also when
// their fields are missing or bad), false for anything else, and never waits for a terminal.
// Sessions stay bound to the link they were opened on; later messages reach them by id from any
// connection.
bool HandleMessage(const wire::Link& link, const std::string& machine, const wire::json& msg);

// Hands a terminal message to its session when the caller's own routing already knows its kind;
// like HandleMessage, it never waits for a terminal.
void deliver(const wire::Link& link, const std::string& machine, MessageKind kind,
             const wire::json& msg);

// The number of open remote terminals.
size_t openTerminals();

// Start-up check: writes "shell: warning: /bin/bash not found: ..." to standard output when
// /bin/bash is not an executable file. Call once when the agent starts.
void checkBash();

// Why /bin/bash (under the host's root) cannot start a terminal, or nullopt when it can.
std::optional<std::string> bashProblem(const executil::Host& host);

}  // namespace kolv::shell
