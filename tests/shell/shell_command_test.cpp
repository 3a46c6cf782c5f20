#include "shell/shell_command.h"

#include <gtest/gtest.h>

namespace kolv::shell {
namespace {

TEST(ShellCommand, SwitchesToTheUserInItsHome) {
  struct Users : UserDatabase {
    std::optional<Account> byName(const std::string& n) const override {
      if (n == "alice") return Account{"alice", 1000, "/home/alice", "/bin/bash"};
      if (n == "nohome") return Account{"nohome", 1001, "", "/bin/bash"};
      return std::nullopt;
    }
    std::optional<Account> byUid(uint32_t) const override { return std::nullopt; }
  } users;
  const auto a = shellCommand("alice", users, true, {"A=1"});
  EXPECT_EQ(a.program, "runuser");
  EXPECT_EQ(a.args, (std::vector<std::string>{"-l", "alice"}));
  EXPECT_EQ(a.dir, "/home/alice");
  EXPECT_EQ(a.env, std::vector<std::string>{"A=1"});
  const auto su = shellCommand("nohome", users, false, {});
  EXPECT_EQ(su.program, "su");
  EXPECT_EQ(su.dir, "");
  const auto root = shellCommand("", users, true, {});
  EXPECT_EQ(root.program, "/bin/bash");
  EXPECT_EQ(root.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(displayShellUser(""), "root");
  EXPECT_EQ(displayShellUser("alice"), "alice");
}

TEST(ShellEnvironment, TermReplacedAndLast) {
  const char* env[] = {"TERM=dumb", "PATH=/bin", "TERMINFO=x", "TERM=vt100", nullptr};
  EXPECT_EQ(shellEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "TERMINFO=x", "TERM=xterm-256color"}));
}

}  // namespace
}  // namespace kolv::shell
