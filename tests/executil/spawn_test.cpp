#include "executil/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "executil/run.h"
#include "support/fakes.h"
#include "util/file.h"

namespace kolv::executil {
namespace {

using kolv::testing::TempDir;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LookPath, OnlyAbsoluteEntriesAndExecutableFilesCount) {
  TempDir dir;
  const std::string a = dir.at("a"), b = dir.at("b");
  dir.write("a/tool", "#!/bin/sh\n", 0644);  // not executable
  dir.write("a/dirtool/x", "");              // a directory of that name
  dir.write("b/tool", "#!/bin/sh\n", 0755);
  dir.write("b/dirtool", "#!/bin/sh\n", 0755);
  // Found only through the working directory: an empty or relative entry must not reach these.
  dir.write("cwdonly", "#!/bin/sh\n", 0755);
  dir.write("rel/relonly", "#!/bin/sh\n", 0755);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  struct Case {
    std::string path, name;
    std::optional<std::string> want;
  } cases[] = {
      {a + ":" + b, "tool", b + "/tool"},
      {a + ":" + b, "dirtool", b + "/dirtool"},
      {b + ":" + a, "tool", b + "/tool"},
      {":" + a + "::" + b, "cwdonly", std::nullopt},
      {".:" + a, "cwdonly", std::nullopt},
      {"rel:" + a, "relonly", std::nullopt},
      {a + ":" + b, "missing", std::nullopt},
      {a + ":" + b, "b/tool", std::nullopt},  // a name with a slash is not looked up
      {a + ":" + b, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(lookPath(c.name), c.want) << c.path << " " << c.name;
  }
  {
    // Under a test root: the directories are the host's, the files the tree's.
    ScopedEnv path("PATH", "/usr/kolv-nowhere:/opt/kolv-bin");
    dir.write("root/opt/kolv-bin/at", "#!/bin/sh\n", 0755);
    EXPECT_EQ(lookPath("at", dir.at("root")), "/opt/kolv-bin/at");
    EXPECT_EQ(lookPath("at"), std::nullopt);
  }
  std::filesystem::current_path(oldCwd);
}

TEST(LookPath, RunAndTerminalsStartOnlyWhatItFinds) {
  // The same lookup decides what Run starts: a program reachable only through a relative entry is
  // "not found", with the start failure's usual text.
  TempDir dir;
  dir.write("rel/kolv-relative-tool", "#!/bin/sh\necho ran\n", 0755);
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  RunResult r;
  {
    ScopedEnv path("PATH", "rel:" + oldPath);
    r = executil::Run({}, 10s, "kolv-relative-tool", {});
  }
  std::filesystem::current_path(oldCwd);
  EXPECT_EQ(r.error, R"(exec: "kolv-relative-tool": executable file not found in $PATH)");
}

TEST(Spawn, StartFailureTexts) {
  TempDir dir;
  const std::string file = dir.write("file", "");
  struct Case {
    SpawnSpec spec;
    std::string error;
  } cases[] = {
      {{.program = ""}, "exec: no command"},
      {{.program = std::string("ba\0sh", 5)}, R"(exec: "ba\x00sh": invalid argument)"},
      {{.program = "/bin/sh", .args = {std::string("a\0b", 3)}},
       "fork/exec /bin/sh: invalid argument"},
      {{.program = "/bin/sh", .dir = dir.at("missing")},
       "chdir " + dir.at("missing") + ": no such file or directory"},
      {{.program = "/bin/sh", .dir = file}, "chdir " + file + ": not a directory"},
      {{.program = "/bin/sh", .terminal = dir.at("no-tty"), .newSession = true},
       "fork/exec /bin/sh: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string err;
    const auto pid = spawn(c.spec, &err);
    EXPECT_FALSE(pid) << c.error;
    EXPECT_EQ(err, c.error);
  }
}

TEST(Spawn, AgentOnlyVariablesNeverReachAChild) {
  ScopedEnv token("QUON_AGENT_TOKEN", "tok-secret-1");
  ScopedEnv ws("QUON_AGENT_WS", "wss://rig:ws-secret@backend.example/agent");
  ScopedEnv files("KOLV_FILES_BASE", "https://rig:files-secret@files.example/kolv");
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv usec("WATCHDOG_USEC", "30000000");
  ScopedEnv wpid("WATCHDOG_PID", std::to_string(::getpid()));
  ScopedEnv kept("KOLV_TEST_KEPT", "yes");
  const std::string script =
      "echo \"[$QUON_AGENT_TOKEN$QUON_AGENT_WS$KOLV_FILES_BASE$NOTIFY_SOCKET$WATCHDOG_USEC"
      "$WATCHDOG_PID]\"; "
      "echo \"kept=$KOLV_TEST_KEPT\"";

  // Inherited by a command.
  const RunResult r = executil::Run({}, 10s, "bash", {"-c", script});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "[]\nkept=yes\n");

  // Given as a whole environment: still dropped.
  TempDir dir;
  const std::string out = dir.at("out");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 3);
  SpawnSpec spec{.program = "bash",
                 .args = {"-c", script},
                 .env = std::vector<std::string>{"QUON_AGENT_TOKEN=tok-secret-2",
                                                 "KOLV_FILES_BASE=https://u:p@files.example",
                                                 "KOLV_TEST_KEPT=given", "PATH=/usr/bin:/bin"},
                 .stdoutFd = fd};
  std::string err;
  const auto pid = spawn(spec, &err);
  ::close(fd);
  ASSERT_TRUE(pid) << err;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(util::readFile(out), "[]\nkept=given\n");
  const auto inherited = childEnvironment();
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "KOLV_TEST_KEPT=yes"), inherited.end());
  for (const auto& e : inherited) EXPECT_FALSE(isAgentOnlyVariable(e)) << e;
}

}  // namespace
}  // namespace kolv::executil
