#pragma once

// The one way the agent starts a child: commands, tool probes and terminals all come through here,
// so every child starts alike (clean signal state, no inherited descriptors, none of the agent's
// secrets in its environment) and every start failure is worded alike.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::executil {

// The path of the executable file called name in one of $PATH's directories, or nullopt. Empty and
// relative entries are skipped: they depend on the agent's working directory, and a root agent
// must not run a program that happens to lie there. root prefixes every directory tried (a test
// tree; empty for the real host); the path returned is the host path, without the prefix.
std::optional<std::string> lookPath(std::string_view name, const std::string& root = {});
// lookPath in the directories of a given PATH value rather than the agent's own.
std::optional<std::string> lookPathIn(std::string_view name, std::string_view pathValue,
                                      const std::string& root = {});

// True for an environment entry a child must not inherit: the agent's own token, and the service
// manager's variables (a tool that inherits those speaks to systemd in the agent's name).
bool isAgentOnlyVariable(std::string_view entry);

// The agent's environment without the entries a child must not inherit.
std::vector<std::string> childEnvironment();

// What to start and how.
struct SpawnSpec {
  std::string program;            // looked up with lookPath unless it holds a "/"
  std::vector<std::string> args;  // after the program name
  std::string dir;                // empty keeps the agent's own working directory
  // The whole environment ("NAME=value"); nullopt inherits the agent's. Agent-only variables are
  // dropped either way.
  std::optional<std::vector<std::string>> env;
  // Standard input, output and error: descriptors of the agent (above 2), -1 for the null device.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A terminal device to open as standard input, output and error instead; it becomes the
  // controlling terminal, so it needs newSession.
  std::string terminal;
  bool newSession = false;  // the child leads a new session (setsid)
};

// Starts spec. The child gets an empty signal mask, every signal at its default (the C library's
// reserved real-time signals too) and no descriptor above 2. Returns the child's pid (the caller
// reaps it), or nullopt with the start failure's text in err: "exec: \"x\": executable file not
// found in $PATH", "fork/exec /bin/x: permission denied", "chdir /home/u: no such file or
// directory".
std::optional<pid_t> spawn(const SpawnSpec& spec, std::string* err);

}  // namespace kolv::executil
