#include "executil/login_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "executil/runner.h"
#include "support/fakes.h"

namespace kolv::executil {
namespace {

using namespace std::string_literals;
using testing::LogCapture;
using testing::TempDir;

const std::string kMarker = "\0kolv-agent login environment\0"s;

bool has(const Environment& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

bool hasName(const Environment& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

TEST(ParseLoginEnvironment, VariablesAfterTheMarkerOnly) {
  // A profile that prints text (even "NAME=value" text) before the marker does not add a variable.
  const std::string out = "Welcome!\nFAKE=from-text\n"s + kMarker +
                          "PATH=/usr/bin\0A=x=y\0EMPTY=\0_=/usr/bin/env\0SHLVL=2\0OLDPWD=/\0"
                          "=bad\0no-equals\0LAST=1"s;
  const auto env = parseLoginEnvironment(out, "");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (Environment{"PATH=/usr/bin", "A=x=y", "EMPTY=", "LAST=1"}));
  const auto withShlvl = parseLoginEnvironment(out, "3");
  ASSERT_TRUE(withShlvl);
  EXPECT_TRUE(has(*withShlvl, "SHLVL=3"));
  EXPECT_FALSE(parseLoginEnvironment("PATH=/usr/bin\0"s, ""));
  EXPECT_FALSE(parseLoginEnvironment("", ""));
}

TEST(LoginFiles, ProfileDropInsAndHomeDotfiles) {
  TempDir root;
  root.write("etc/profile.d/b.sh", "");
  root.write("etc/profile.d/a.sh", "");
  const auto files = loginFiles(root.path(), "/root");
  const auto at = [&](const std::string& f) {
    return std::find(files.begin(), files.end(), root.path() + f) - files.begin();
  };
  for (const char* f : {"/etc/profile", "/etc/environment", "/etc/profile.d", "/etc/profile.d/a.sh",
                        "/etc/profile.d/b.sh", "/root/.profile", "/root/.bash_profile",
                        "/root/.bash_login", "/root/.bashrc"})
    EXPECT_LT(at(f), static_cast<long>(files.size())) << f;
  EXPECT_LT(at("/etc/profile.d/a.sh"), at("/etc/profile.d/b.sh"));
}

// A HOME of its own for the test's login shells, with a .bash_profile.
class LoginShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  void profile(const std::string& text) {
    const std::string path = home_.write(".bash_profile", text);
    // A new mtime even within the file system's time granularity.
    ++generation_;
    const timespec times[2] = {{generation_, 0}, {generation_, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  TempDir home_;
  time_t generation_ = 1'000'000;
};

TEST_F(LoginShellTest, CapturedOnceAndAgainOnlyWhenAProfileChanges) {
  ::setenv("QUON_AGENT_TOKEN", "secret-token", 1);
  profile("echo 'Welcome to the rig'\nexport KOLV_TEST_LOGIN=first\n");
  LoginEnvironment login;
  auto env = login.get();
  ASSERT_TRUE(env);
  EXPECT_TRUE(has(*env, "KOLV_TEST_LOGIN=first"));
  EXPECT_TRUE(hasName(*env, "PATH"));
  // The capture starts like every child: the agent's token never reaches it.
  EXPECT_FALSE(hasName(*env, "QUON_AGENT_TOKEN"));
  login.refresh(std::nullopt);
  login.get();
  EXPECT_EQ(login.captures(), 1);

  profile("export KOLV_TEST_LOGIN=second\n");
  login.refresh(std::nullopt);
  EXPECT_EQ(login.captures(), 2);
  env = login.get();
  ASSERT_TRUE(env);
  EXPECT_TRUE(has(*env, "KOLV_TEST_LOGIN=second"));
}

TEST_F(LoginShellTest, FailedOrSlowCaptureFallsBackAndIsLoggedOnce) {
  LogCapture log;
  struct Case {
    const char* profile;
    const char* why;
  };
  for (const auto& c : {Case{"echo broken >&2; exit 3\n", "(broken)"},
                        Case{"exec sleep 5\n", "(context deadline exceeded)"}}) {
    profile(c.profile);
    LoginEnvironment login("", std::chrono::milliseconds(300));
    EXPECT_FALSE(login.get()) << c.profile;
    login.refresh(std::nullopt);  // nothing changed: not tried again
    EXPECT_FALSE(login.get());
    EXPECT_EQ(login.captures(), 1);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find("WARNING: the login environment could not be read " +
                                            std::string(c.why)) != std::string::npos;
                            }),
              1)
        << c.profile;
  }
}

// Commands run scripts while a tick reads the environment again: every caller gets a whole one.
TEST_F(LoginShellTest, ConcurrentCallersDuringACaptureGetAWholeEnvironment) {
  profile("export KOLV_TEST_LOGIN=first\n");
  LoginEnvironment login;
  ASSERT_TRUE(login.get());
  std::atomic<int> whole{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const auto env = login.get();
        if (env && (has(*env, "KOLV_TEST_LOGIN=first") || has(*env, "KOLV_TEST_LOGIN=second")))
          ++whole;
      }
    });
  }
  profile("export KOLV_TEST_LOGIN=second\n");
  login.refresh(std::nullopt);
  for (auto& c : callers) c.join();
  EXPECT_EQ(whole.load(), 20);
  EXPECT_TRUE(has(*login.get(), "KOLV_TEST_LOGIN=second"));
}

TEST_F(LoginShellTest, RealRunnerRunsLoginScriptsWithoutALoginShell) {
  profile("export KOLV_TEST_LOGIN=from-profile\necho 'profile text'\n");
  const std::string script =
      "echo \"$KOLV_TEST_LOGIN\"; shopt -q login_shell && echo login || echo plain";
  const auto viaCapture =
      realRunner().run(std::nullopt, std::chrono::seconds(10), "bash", {"-lc", script});
  EXPECT_EQ(viaCapture.output, "from-profile\nplain\n");
  ::setenv("KOLV_LOGIN_SHELL_PER_SCRIPT", "1", 1);
  const auto perScript =
      realRunner().run(std::nullopt, std::chrono::seconds(10), "bash", {"-lc", script});
  EXPECT_EQ(perScript.output, "profile text\nfrom-profile\nlogin\n");
  ::unsetenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
  // A plain `bash -c` is left as it is.
  const auto plain = realRunner().run(std::nullopt, std::chrono::seconds(10), "bash",
                                      {"-c", "echo \"[$KOLV_TEST_LOGIN]\""});
  EXPECT_EQ(plain.output, "[]\n");
}

TEST_F(LoginShellTest, RealRunnerLooksToolsUpOnTheLoginSearchPath) {
  TempDir tools;
  ::mkdir((tools.path() + "/bin").c_str(), 0755);
  ::chmod(tools.write("bin/kolv-test-tool", "#!/bin/sh\necho ran\n").c_str(), 0755);
  profile("export PATH=\"" + tools.path() + "/bin:$PATH\"\n");
  EXPECT_EQ(realRunner().installed("kolv-test-tool"), true);
  EXPECT_EQ(realRunner().installed("kolv-test-tool-that-is-nowhere"), false);
  // A login shell per script sets its own search path: the runner cannot tell.
  ::setenv("KOLV_LOGIN_SHELL_PER_SCRIPT", "1", 1);
  EXPECT_EQ(realRunner().installed("kolv-test-tool"), std::nullopt);
  ::unsetenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
}

}  // namespace
}  // namespace kolv::executil
