#include "shell/shell_command.h"

#include "executil/spawn.h"

namespace kolv::shell {

ProcessSpec shellCommand(const std::string& username, const UserDatabase& users,
                         bool runuserAvailable, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.env = std::move(env);
  if (username.empty()) {
    spec.program = "/bin/bash";
    spec.args = {"-l"};
    return spec;
  }
  spec.program = runuserAvailable ? "runuser" : "su";
  spec.args = {"-l", username};
  if (const auto account = users.byName(username); account && !account->home.empty())
    spec.dir = account->home;
  return spec;
}

std::vector<std::string> shellEnvironment(const char* const* environ) {
  std::vector<std::string> env;
  for (const char* const* e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    if (entry.rfind("TERM=", 0) == 0 || executil::isAgentOnlyVariable(entry)) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

std::string displayShellUser(const std::string& shellUser) {
  return shellUser.empty() ? std::string("root") : shellUser;
}

}  // namespace kolv::shell
