#pragma once

// The environment a root login shell sets up, read once and reused. The readers' scripts are
// written for `bash -lc`, and a login shell re-reads every profile file each time: on a rig with a
// few /etc/profile.d files that costs more than the scripts themselves, and a slow profile made
// every script miss its deadline. So the environment is read with one login shell, read again
// only when a file the login shell reads has changed, and scripts run as `bash -c` under it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executil/run.h"

namespace kolv::executil {

using Environment = std::vector<std::string>;

// True when KOLV_LOGIN_SHELL_PER_SCRIPT=1 asks for the former way of running the metrics scripts:
// each in its own login shell, none shared within a tick, no fact kept between ticks, dmidecode
// through sudo. Read at each call.
bool loginShellPerScript();

// The script that prints the login environment: the marker, then every exported variable
// NUL-terminated, so text a profile prints is never taken for a variable.
extern const char* const kLoginEnvironmentScript;

// The variables of a capture's output (what follows the marker), or nullopt when the marker is
// missing. The login shell's own bookkeeping (`_`, SHLVL, OLDPWD) is left out and SHLVL is the
// agent's (agentShlvl, empty when unset), so `bash -c` under the result sees what `bash -lc` saw.
std::optional<Environment> parseLoginEnvironment(std::string_view output,
                                                 std::string_view agentShlvl);

// The files a login bash reads, for the change check: /etc/profile, /etc/bash.bashrc,
// /etc/environment, /etc/profile.d and its entries, and .profile, .bash_profile, .bash_login,
// .bashrc in home. root prefixes each (a test tree; empty for the host).
std::vector<std::string> loginFiles(const std::string& root, const std::string& home);

class LoginEnvironment {
 public:
  // root prefixes the watched files (empty for the host); timeout bounds one capture.
  explicit LoginEnvironment(std::string root = {},
                            std::chrono::nanoseconds timeout = std::chrono::seconds(10));

  // The login environment, captured first when it never was; nullptr while the capture fails
  // (the caller then runs its script in a login shell of its own). Safe from any thread.
  std::shared_ptr<const Environment> get();

  // Captures again when a login file changed since the last capture (or attempt); the check costs
  // a stat of each file, so a metrics tick makes it once. The capture ends by the deadline.
  void refresh(const Deadline& deadline);

  // How many captures ran (for tests and the benchmark).
  int captures() const;

 private:
  std::string signature() const;
  void captureLocked(const Deadline& deadline, std::string signature);

  const std::string root_;
  const std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  bool tried_ = false;
  std::string signature_;
  Environment agentEnv_;  // the agent's environment the capture started from
  std::shared_ptr<const Environment> env_;
  bool failureLogged_ = false;
  int captures_ = 0;
};

// The agent's own instance, used by the real runner.
LoginEnvironment& loginEnvironment();

}  // namespace kolv::executil
