#include "agentupdate/schedule.h"

#include <gtest/gtest.h>

#include <ctime>

#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

constexpr const char* kSystemctl = "systemctl start --no-block kolv-agent-update.service";
constexpr const char* kAt =
    "echo \"systemctl start kolv-agent-update.service\" | at -M now 2>/dev/null";
constexpr const char* kSystemdRunPrefix =
    "systemd-run --no-block --collect --slice=system.slice --unit=kolv-agent-update-";

// The messages of the update log, without their time stamps.
std::vector<std::string> logMessages(const testing::TempDir& root) {
  std::vector<std::string> out;
  const auto text = util::readFile(root.at("/var/log/kolv-agent-update.log"));
  if (!text) return out;
  for (const auto& line : util::lines(*text)) {
    const size_t space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

executil::RunResult ok() {
  return {};
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.mkdir("var/log"); }
  // Makes an executable "at" visible on the search path under the test root.
  void installAt() { root_.write("/usr/bin/at", "#!/bin/sh\n", 0755); }

  testing::TempDir root_;
  testing::ScriptedRunner runner_;
  executil::Host host_ = runner_.host(root_.path());
};

TEST_F(ScheduleTest, SystemctlFirst) {
  installAt();
  runner_.on(kSystemctl, ok());
  EXPECT_EQ(scheduleInstall(host_), std::nullopt);
  EXPECT_EQ(runner_.keys(), std::vector<std::string>{kSystemctl});
  EXPECT_EQ(logMessages(root_),
            std::vector<std::string>{"scheduled via systemctl start kolv-agent-update.service"});
}

TEST_F(ScheduleTest, AtWhenSystemctlFails) {
  installAt();
  runner_.on(kAt, ok());
  EXPECT_EQ(scheduleInstall(host_), std::nullopt);
  EXPECT_EQ(runner_.keys(), (std::vector<std::string>{kSystemctl, kAt}));
  const auto calls = runner_.calls();
  EXPECT_EQ(calls[1].args[0], "-lc");
  EXPECT_EQ(logMessages(root_), std::vector<std::string>{"scheduled via at"});
}

TEST_F(ScheduleTest, TransientUnitNamedAfterTheTimeWhenAtIsMissingOrFails) {
  for (const bool haveAt : {false, true}) {
    SCOPED_TRACE(haveAt ? "at fails" : "no at");
    testing::TempDir root;
    root.mkdir("var/log");
    if (haveAt) root.write("/usr/bin/at", "#!/bin/sh\n", 0755);
    testing::ScriptedRunner runner;
    runner.otherwise([](const testing::RunCall& call) {
      executil::RunResult r;
      if (call.name != "systemd-run") {
        r.kind = executil::ErrorKind::kProcess;
        r.error = "exit status 1";
      }
      return r;
    });
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(scheduleInstall(runner.host(root.path())), std::nullopt);
    const std::time_t after = std::time(nullptr);

    const auto keys = runner.keys();
    ASSERT_EQ(keys.size(), haveAt ? 3u : 2u);
    EXPECT_EQ(keys.front(), kSystemctl);
    if (haveAt) {
      EXPECT_EQ(keys[1], kAt);
    }
    const std::string& last = keys.back();
    ASSERT_EQ(last.rfind(kSystemdRunPrefix, 0), 0u) << last;
    const std::string rest = last.substr(std::string(kSystemdRunPrefix).size());
    const size_t space = rest.find(' ');
    ASSERT_NE(space, std::string::npos);
    const auto stamp = util::parseInt(rest.substr(0, space));
    ASSERT_TRUE(stamp.has_value()) << rest;
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
    EXPECT_EQ(rest.substr(space + 1), "/usr/local/lib/kolv/run-update.sh");
    EXPECT_EQ(logMessages(root), std::vector<std::string>{"scheduled via systemd-run"});
  }
}

TEST_F(ScheduleTest, NoWayLeftIsAnError) {
  installAt();
  EXPECT_EQ(scheduleInstall(host_), "could not schedule install (systemctl/at/systemd-run failed)");
  EXPECT_EQ(runner_.keys().size(), 3u);
  EXPECT_TRUE(logMessages(root_).empty());
}

TEST(WriteUpdateEnvTest, ShellAssignmentsWithGoQuoting) {
  testing::TempDir root;
  root.mkdir("run");
  testing::ScriptedRunner runner;
  const auto host = runner.host(root.path());
  const std::string sha = testing::sha256Hex("build");
  ASSERT_EQ(writeUpdateEnv(host, "/opt/kolv \"agent\"\\bin", sha), std::nullopt);
  const std::string path = root.at("/run/kolv-agent-update.env");
  // Exactly the two lines others read; the digest in a root-only file of its own.
  EXPECT_EQ(util::readFile(path), "BIN=" + util::quote("/opt/kolv \"agent\"\\bin") + "\nNEW=" +
                                      util::quote(root.at("/tmp/kolv-agent-new")) + "\n");
  const std::string digest = root.at("/run/kolv-agent-update.sha256");
  EXPECT_EQ(util::readFile(digest), sha + "\n");
  EXPECT_EQ(testing::fileMode(digest), 0600u);
  // Read back by bash as the install script does.
  const auto r = executil::Run(std::nullopt, std::chrono::seconds(10), "bash",
                               {"-c", ". \"$0\"; printf '%s|%s' \"$BIN\" \"$NEW\"", path});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "/opt/kolv \"agent\"\\bin|" + root.at("/tmp/kolv-agent-new"));

  // Older files are replaced, not appended to; an older digest file's mode does not carry over.
  ASSERT_EQ(::chmod(digest.c_str(), 0644), 0);
  const std::string sha2 = testing::sha256Hex("build 2");
  ASSERT_EQ(writeUpdateEnv(host, "/usr/bin/kolv-agent-bin", sha2), std::nullopt);
  EXPECT_EQ(util::lines(*util::readFile(path)).size(), 2u);
  EXPECT_EQ(util::readFile(digest), sha2 + "\n");
  EXPECT_EQ(testing::fileMode(digest), 0600u);

  testing::TempDir noRun;
  EXPECT_EQ(writeUpdateEnv(runner.host(noRun.path()), "/x", sha),
            "open " + noRun.at("/run/kolv-agent-update.env") + ": no such file or directory");
}

}  // namespace
}  // namespace kolv::agentupdate
