#pragma once

// Chooses the account a remote terminal runs as: the user the backend asks for, else
// KOLV_SHELL_USER, else the rig's interactive user found on the host (owner of a running miner, a
// logged-in user, a user with a systemd session, the first regular account). Every candidate must
// pass a real switch test; "no user" (empty text) means the shell runs as the agent's own user.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "executil/runner.h"
#include "shell/user_database.h"

namespace kolv::shell {

// The trimmed name, or empty text when it is empty, "root" in any letter case, not 1 to 32
// characters from letters, digits, ".", "_" and "-", or begins with "-".
std::string normalizeShellUser(std::string_view raw);

// True for a uid from 1000 through 65533 whose name is a valid user name and not a system account.
bool isLoginUser(std::string_view name, int64_t uid);

// True for a shell path that marks an interactive account (contains "sh"; not nologin or false).
bool isInteractiveShell(std::string_view shell);

// The host facts user detection depends on; tests replace them with temporary trees, a scripted
// runner and their own accounts.
struct DetectProbes {
  const executil::Host* host = &executil::realHost();
  const UserDatabase* users = &systemUserDatabase();
  std::function<uint32_t()> effectiveUid;       // default: geteuid()
  std::function<std::string()> configuredUser;  // default: $KOLV_SHELL_USER, read anew
  std::function<bool()> runuserAvailable;       // default: "runuser" on the search path
};

class UserResolver {
 public:
  explicit UserResolver(DetectProbes probes = {});

  // The shell user for a shell_open whose "username" was configured (possibly empty), or empty
  // text for "no user".
  std::string resolveShellUser(const std::string& configured) const;

  // The steps, in the order resolveShellUser takes them.
  std::string verifyResolvedUser(const std::string& name) const;
  bool canSwitchToUser(const std::string& name) const;
  std::string detectInteractiveUser() const;
  std::string ownerOfMiningProcess() const;
  std::string loggedInUser() const;
  std::string userFromSystemdSessions() const;
  std::string primaryPasswdUser() const;
  bool userExists(const std::string& name) const;
  bool runuserAvailable() const;

 private:
  DetectProbes probes_;
};

// resolveShellUser on the real host.
std::string resolveShellUser(const std::string& configured);

// True when a program name is found as an executable file on $PATH.
bool onSearchPath(std::string_view program);

}  // namespace kolv::shell
