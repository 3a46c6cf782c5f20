// exec: runs a command line on the rig (execute_command).

#include <fmt/format.h>

#include "console.h"
#include "util/text.h"

namespace kolv::devbackend {
namespace {

constexpr std::string_view kUsage = "exec [-t SECONDS] COMMAND LINE";

// The timeout is an option in front rather than a trailing number, so "exec sleep 5" means the
// command line "sleep 5".
void exec(Backend& backend, std::string_view args) {
  wire::json params = wire::json::object();
  std::string_view line = args;
  if (line.starts_with("-t ") || line.starts_with("-t\t")) {
    line = util::trimSpace(line.substr(2));
    const size_t end = line.find_first_of(" \t");
    const auto seconds = util::parseFiniteFloat(line.substr(0, end));
    if (!seconds || end == std::string_view::npos) {
      backend.printer.line(fmt::format("usage: {}", kUsage));
      return;
    }
    params["timeout"] = wire::number(*seconds);
    line = util::trimSpace(line.substr(end));
  }
  if (line.empty()) {
    backend.printer.line(fmt::format("usage: {}", kUsage));
    return;
  }
  params["cmd"] = std::string(line);
  sendCommand(backend, "execute_command", std::move(params));
}

const bool kExecRegistered = registerConsoleCommand(
    {"exec", std::string(kUsage), "run a command line on the rig (default timeout 30 s)", exec});

}  // namespace
}  // namespace kolv::devbackend
