#pragma once

// Command dispatch: the backend's "command" messages are looked up in the dispatch table, run, and
// answered with exactly one "command_result" on the connection they came from.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/handlers.h"
#include "executil/runner.h"
#include "wire/conn.h"
#include "wire/json.h"

namespace kolv::agent {

// One command message's fields, read once when it arrives.
struct Command {
  std::string id;
  std::string name;                          // the "command" field
  wire::json params = wire::json::object();  // empty when the message had none or not an object
};

// Reads the fields of a "command" message; missing or wrong-typed ones are empty.
Command readCommand(wire::json msg);

// The handler for a command name (compared exactly), or nullptr when the name is not in the table.
Handler findHandler(std::string_view name);

// Runs one command and builds its "command_result": "type", "id", "duration" (whole milliseconds
// the handler took), "success", "exitCode", then "stderr" with the error's text on failure or the
// handler's entries on success. Never throws.
wire::json runCommand(const Command& cmd, const executil::Host& host);

// Runs one command to the end and writes its result under the link's write mutex; a failed write
// is ignored. Never throws.
void handleCommand(const wire::Link& link, const Command& cmd, const executil::Host& host);

// Starts handleCommand on a task of its own that nobody waits for; host must outlive the task.
// The programs a command runs are its own: they are left running when the agent stops.
void startCommand(const wire::Link& link, Command cmd,
                  const executil::Host& host = executil::realHost());

// How many commands started by startCommand have not answered yet.
size_t commandsUnderWay();

// Waits until every command under way has answered, or until the deadline; true when none is left.
bool waitForCommands(std::chrono::steady_clock::time_point deadline);

}  // namespace kolv::agent
