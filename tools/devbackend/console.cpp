#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace kolv::devbackend {

std::map<std::string, ConsoleCommand>& commandTable() {
  static std::map<std::string, ConsoleCommand> table;
  return table;
}

bool registerConsoleCommand(ConsoleCommand command) {
  auto name = command.name;
  commandTable()[name] = std::move(command);
  return true;
}

const std::map<std::string, ConsoleCommand>& consoleCommands() {
  return commandTable();
}

void runConsoleLine(Backend& backend, std::string_view line) {
  const std::string_view text = util::trimSpace(line);
  if (text.empty()) return;
  const size_t end = text.find_first_of(" \t");
  const std::string name(text.substr(0, end));
  const std::string_view args =
      end == std::string_view::npos ? std::string_view{} : util::trimSpace(text.substr(end));
  const auto it = consoleCommands().find(name);
  if (it == consoleCommands().end()) {
    backend.printer.line("unknown console command " + util::quote(name) + " (try help)");
    return;
  }
  try {
    it->second.run(backend, args);
  } catch (const std::exception& e) {
    backend.printer.line(name + ": " + e.what());
  }
}

bool sendCommand(Backend& backend, const std::string& name, wire::json params,
                 ResultPrinter printer) {
  const auto agent = backend.hub.target();
  if (!agent) {
    backend.printer.line("no agent connected");
    return false;
  }
  const std::string id = backend.results.nextId();
  const wire::json frame = {
      {"type", "command"}, {"id", id}, {"command", name}, {"params", std::move(params)}};
  backend.results.expect(id, name, std::move(printer));
  agent->send(wire::encode(frame));
  backend.printer.line(
      fmt::format("[{}] sent {} as command {}", agent->label(), name, util::quote(id)));
  return true;
}

void Console::start() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    backend_.printer.line("console: cannot start: " + util::errnoText(errno));
    return;
  }
  thread_ = std::thread([this] { readLoop(); });
}

void Console::stop() {
  if (wake_[1] >= 0) {
    const char c = 'q';
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Console::readLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Without a terminal (tests, a closed pipe) the backend simply goes on serving.
      backend_.printer.line("console: standard input closed; serving until SIGINT/SIGTERM");
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const std::string_view text = util::trimSpace(line);
      const auto it =
          consoleCommands().find(std::string(text.substr(0, text.find_first_of(" \t"))));
      if (it != consoleCommands().end() && it->second.takeTerminal) {
        const size_t end = text.find_first_of(" \t");
        it->second.takeTerminal(
            backend_,
            end == std::string_view::npos ? std::string_view{} : util::trimSpace(text.substr(end)),
            wake_[0]);
        continue;
      }
      backend_.post(
          [&backend = backend_, line = std::move(line)] { runConsoleLine(backend, line); });
    }
  }
}

}  // namespace kolv::devbackend
