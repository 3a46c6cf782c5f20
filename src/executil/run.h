#pragma once

// Runs one external program with a deadline and captures its output.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kolv::executil {

using Clock = std::chrono::steady_clock;
// A caller's deadline; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// The earlier of a caller's deadline and now + timeout.
Clock::time_point effectiveDeadline(const Deadline& deadline, std::chrono::nanoseconds timeout);

enum class ErrorKind {
  kNone,
  kDeadline,  // the run's deadline passed: "context deadline exceeded"
  kExec,      // ExecError: the program failed and wrote to standard error; the text is all of it
  kProcess,   // "exit status N", "signal: killed", or the start failure's text
};

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

struct RunResult {
  std::string output;  // standard output on success, unchanged; empty on failure
  ErrorKind kind = ErrorKind::kNone;
  std::string error;  // the error text; empty on success

  bool ok() const { return kind == ErrorKind::kNone; }
};

// Runs name (looked up on PATH unless it holds a "/") with args, standard input from /dev/null,
// standard output and error captured separately; the child starts as spawn() starts every child.
// At the deadline the program alone is killed with SIGKILL. A deadline that has already passed
// starts nothing, and so does a name or argument that holds a NUL byte (a start failure ending in
// ": invalid argument"). Once the program has ended, its streams get a short grace; a background
// process that still holds them then does not hold the answer: the program's own result goes out,
// and the streams are handed to backgroundDrainer() so that process can go on writing.
RunResult Run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
              const std::vector<std::string>& args);

// The same run with the whole environment given ("NAME=value" entries) instead of the agent's;
// nullptr inherits the agent's. The agent-only variables stay withheld either way (see spawn()).
RunResult Run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
              const std::vector<std::string>& args, const std::vector<std::string>* env);

// Kills (SIGKILL) the program of every run still under way, as the agent stops: nothing it started
// to answer a command or read the host may outlive it (the service manager leaves them alone).
// Only the programs themselves: what they started in the background is not the agent's to end.
// Their runs then answer as for a killed program. Returns how many were killed.
size_t endRunningChildren();

}  // namespace kolv::executil
