#pragma once

// The seam through which readers and command handlers run programs, so tests can script tool
// output by exact command text, and the host-root seam for /proc, /sys, /etc and /run paths.

#include <optional>
#include <string>
#include <string_view>

#include "executil/run.h"

namespace kolv::executil {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult run(const Deadline& deadline, std::chrono::nanoseconds timeout,
                        const std::string& name, const std::vector<std::string>& args) = 0;
  // A metrics tick begins; the runs that follow belong to it until the next. The deadline is the
  // tick's.
  virtual void tickStarted(const Deadline& deadline) { (void)deadline; }
  // Whether a script's command `tool` would be found by the scripts this runner runs: false when
  // it is not installed, nullopt when the runner cannot tell (a login shell per script sets its
  // own search path).
  virtual std::optional<bool> installed(const std::string& tool) {
    (void)tool;
    return std::nullopt;
  }
};

// The runner that calls Run. A script for a login shell (`bash -lc S`) runs as `bash -c S` under
// the login environment read once (see login_env.h), unless that cannot be read or
// loginShellPerScript() asks for the former way; a new tick checks the login files for changes.
// It tells whether a tool is installed from that environment's search path.
Runner& realRunner();

// What a reader needs to learn about the host: a way to run tools and the root of the file tree.
class ScriptMemo;

struct Host {
  Runner* runner = &realRunner();
  std::string root;  // prefix for absolute host paths; empty for the real host
  // Where a metrics tick's readers share script results and keep lasting facts (script_memo.h);
  // nullptr runs every script every time.
  ScriptMemo* memo = nullptr;

  // root + abs, for abs like "/proc/stat".
  std::string path(std::string_view abs) const { return root + std::string(abs); }
  RunResult run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
                const std::vector<std::string>& args) const {
    return runner->run(deadline, timeout, name, args);
  }
};

// The real host: realRunner() and the root "/".
const Host& realHost();

}  // namespace kolv::executil
