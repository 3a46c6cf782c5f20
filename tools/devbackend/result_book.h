#pragma once

// Commands sent from the console that wait for their "command_result": which command each id
// was and how its result is shown. A console command with a richer display than the default
// registers its own printer when it sends.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire/json.h"

namespace kolv::devbackend {

// Turns a command_result message into the lines to print.
using ResultPrinter = std::function<std::vector<std::string>(const wire::json& result)>;

class ResultBook {
 public:
  // A new command id: "1", "2", ...
  std::string nextId();
  // Remembers a sent command; an empty printer means the default display.
  void expect(const std::string& id, std::string command, ResultPrinter printer = {});
  // The lines for a received result; a result nobody waits for is shown the default way.
  std::vector<std::string> show(const wire::json& result);

 private:
  struct Pending {
    std::string command;
    ResultPrinter printer;
  };
  unsigned long next_ = 0;
  std::map<std::string, Pending> pending_;
};

}  // namespace kolv::devbackend
