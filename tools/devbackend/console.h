#pragma once

// The interactive console on standard input. Its commands form a table: each command lives in a
// small file of its own (console_*.cpp) and adds itself with registerConsoleCommand, so a new
// command needs no change here. Lines are read on a thread of their own and run on the I/O thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "backend.h"
#include "result_book.h"
#include "wire/json.h"

namespace kolv::devbackend {

struct ConsoleCommand {
  std::string name;   // first word of the line
  std::string usage;  // e.g. "exec [-t SECONDS] COMMAND LINE"
  std::string help;   // one line
  // Runs with the rest of the line (leading blanks removed), on the I/O thread.
  std::function<void(Backend&, std::string_view args)> run;
  // Instead of run: runs on the console thread and owns standard input until it returns (an
  // attached terminal); stopFd becomes readable when the console stops.
  std::function<void(Backend&, std::string_view args, int stopFd)> takeTerminal = nullptr;
};

// Adds a command to the table (from a static initializer in the command's file); returns true.
bool registerConsoleCommand(ConsoleCommand command);
// The table, by name.
const std::map<std::string, ConsoleCommand>& consoleCommands();

// Runs one console line.
void runConsoleLine(Backend& backend, std::string_view line);

// Sends {"type":"command","id":…,"command":name,"params":params} to the target agent and waits
// for its result, shown by printer (the default display when empty). False, with a message on
// the console, when no agent is connected.
bool sendCommand(Backend& backend, const std::string& name, wire::json params,
                 ResultPrinter printer = {});

// Reads standard input line by line until it ends or stop() is called.
class Console {
 public:
  explicit Console(Backend& backend) : backend_(backend) {}
  ~Console() { stop(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void start();
  void stop();

 private:
  void readLoop();

  Backend& backend_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
};

}  // namespace kolv::devbackend
