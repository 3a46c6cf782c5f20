// The console's general commands: help, agents, select, raw, command, quit.

#include <fmt/format.h>

#include "agent.h"
#include "console.h"
#include "util/text.h"

namespace kolv::devbackend {
namespace {

void help(Backend& backend, std::string_view) {
  std::vector<std::string> out{"commands:"};
  size_t width = 0;
  for (const auto& [name, c] : consoleCommands()) width = std::max(width, c.usage.size());
  for (const auto& [name, c] : consoleCommands())
    out.push_back(fmt::format("  {:<{}}  {}", c.usage, width, c.help));
  backend.printer.block(out);
}

void agents(Backend& backend, std::string_view) {
  const auto& all = backend.hub.agents();
  if (all.empty()) {
    backend.printer.line("no agent connected");
    return;
  }
  const auto target = backend.hub.target();
  std::vector<std::string> out;
  for (const auto& a : all) {
    out.push_back(fmt::format("{} #{} {} from {}", a == target ? "*" : " ", a->id(),
                              a->machine().empty() ? "(no heartbeat yet)" : a->machine(),
                              a->remote()));
  }
  out.push_back(backend.hub.selected() ? "(* = selected)" : "(* = newest, commands go there)");
  backend.printer.block(out);
}

void select(Backend& backend, std::string_view args) {
  const auto id = util::parseInt(args);
  if (!id) {
    backend.printer.line("usage: select ID (0 = always the newest agent)");
  } else if (!backend.hub.select(static_cast<int>(*id))) {
    backend.printer.line(fmt::format("no agent #{}", *id));
  } else {
    backend.printer.line(*id ? fmt::format("commands go to agent #{}", *id)
                             : "commands go to the newest agent");
  }
}

void raw(Backend& backend, std::string_view args) {
  const auto agent = backend.hub.target();
  if (!agent) {
    backend.printer.line("no agent connected");
    return;
  }
  agent->send(std::string(args));
  backend.printer.line(fmt::format("[{}] sent {} bytes", agent->label(), args.size()));
}

void command(Backend& backend, std::string_view args) {
  const size_t end = args.find_first_of(" \t");
  const std::string name(args.substr(0, end));
  if (name.empty()) {
    backend.printer.line("usage: command NAME [PARAMS_JSON]");
    return;
  }
  wire::json params = wire::json::object();
  if (end != std::string_view::npos) {
    std::string err;
    const auto parsed = wire::decode(util::trimSpace(args.substr(end)), &err);
    if (!parsed) {
      backend.printer.line("params are not JSON: " + err);
      return;
    }
    params = *parsed;
  }
  sendCommand(backend, name, std::move(params));
}

void quit(Backend& backend, std::string_view) {
  if (backend.shutdown) backend.shutdown();
}

const bool kBasicRegistered = [] {
  registerConsoleCommand({"help", "help", "this list", help});
  registerConsoleCommand({"agents", "agents", "connected agents", agents});
  registerConsoleCommand(
      {"select", "select ID", "send commands to agent ID (0: the newest)", select});
  registerConsoleCommand({"raw", "raw JSON", "send any frame text to the agent", raw});
  registerConsoleCommand(
      {"command", "command NAME [PARAMS_JSON]", "send any command with its params", command});
  registerConsoleCommand({"quit", "quit", "stop the backend", quit});
  return true;
}();

}  // namespace
}  // namespace kolv::devbackend
