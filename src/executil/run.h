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

// Kills (SIGKILL) the program of every run still under way that is the agent's own reader (a tool
// a metrics tick or a start-up check runs), as the agent stops: the service manager leaves them
// alone. Programs a backend command runs are left running (see RunsOutliveAgent), and so is what
// any program started in the background. Those runs answer as for a killed program. Returns how
// many were killed.
size_t endRunningChildren();

// While one lives, the runs this thread starts are left running when the agent stops: the programs
// of a backend command (an `apt-get install` of the agent's own package must not die with the agent
// it restarts), and the few steps a kill would harm more than waiting for their own short deadline.
class RunsOutliveAgent {
 public:
  RunsOutliveAgent();
  ~RunsOutliveAgent();
  RunsOutliveAgent(const RunsOutliveAgent&) = delete;
  RunsOutliveAgent& operator=(const RunsOutliveAgent&) = delete;

 private:
  bool outer_;
};

}  // namespace kolv::executil
