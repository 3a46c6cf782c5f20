#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include "agentupdate/infrastructure.h"
#include "agentupdate/update_test_support.h"
#include "executil/run.h"
#include "support/scripted_runner.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

namespace fs = std::filesystem;

// The fake systemctl models the service: notes each call with the build at BIN at that moment;
// "start" fails for a build listed in the tree's wont-start file, runs the tree's on-start hook
// (when there is one) and marks the build as running; "stop" ends it; "is-active" holds while a
// build runs that is not listed in the tree's dies file.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/bash
build=$(cat "$TREE/bin/kolv-agent-bin" 2>/dev/null)
echo "systemctl $* [$build]" >>"$TREE/calls"
case "$1" in
  start)
    if grep -qxF -- "$build" "$TREE/wont-start" 2>/dev/null; then exit 1; fi
    if [ -x "$TREE/on-start" ]; then "$TREE/on-start"; fi
    echo "$build" >"$TREE/running" ;;
  stop) rm -f "$TREE/running" ;;
  is-active)
    [ -f "$TREE/running" ] && ! grep -qxF -- "$(cat "$TREE/running")" "$TREE/dies" 2>/dev/null ;;
  *) exit 0 ;;
esac
)SH";
constexpr const char* kFakeSleep = R"SH(#!/bin/bash
echo "sleep $*" >>"$TREE/calls"
)SH";

// A tree outside /tmp, /run and /var/log (the harness binds over those).
class Tree {
 public:
  Tree() {
    std::string templ = "/var/tmp/kolv-install-test-XXXXXX";
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~Tree() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content, unsigned mode = 0644) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    util::writeFile(at(rel), content, mode);
    ::chmod(at(rel).c_str(), mode);
  }

 private:
  std::string path_;
};

bool haveMountNamespace() {
  return executil::Run(std::nullopt, std::chrono::seconds(10), "unshare", {"-m", "true"}).ok();
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveMountNamespace()) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_FALSE(tree_.path().empty());
    for (const char* dir : {"tmp", "run", "log", "sbin", "bin", "etc/systemd/system"})
      fs::create_directories(tree_.at(dir));
    // The script under test is the built-in one, as the agent writes it.
    testing::ScriptedRunner runner;
    runner.onOutput("systemctl daemon-reload", "");
    ASSERT_EQ(ensureUpdateInfrastructure(runner.host(tree_.path())), std::nullopt);
    fs::copy_file(tree_.at("usr/local/lib/kolv/run-update.sh"), tree_.at("run-update.sh"));
    tree_.write("sbin/systemctl", kFakeSystemctl, 0755);
    tree_.write("sbin/sleep", kFakeSleep, 0755);
    tree_.write("bin/kolv-agent-bin", "old build", 0750);
    tree_.write("running", "old build\n");
    writeEnvFile(testing::sha256Hex("new build"));
  }

  void writeEnvFile(const std::string& newSha256) const {
    tree_.write("run/kolv-agent-update.env", "BIN=" + util::quote(tree_.at("bin/kolv-agent-bin")) +
                                                 "\nNEW=\"/tmp/kolv-agent-new\"\n");
    tree_.write("run/kolv-agent-update.sha256", newSha256 + "\n", 0600);
  }

  void stageNewBuild() const { tree_.write("tmp/kolv-agent-new", "new build", 0755); }

  // Runs the script; returns its exit status.
  int runScript() const {
    const auto r =
        executil::Run(std::nullopt, std::chrono::seconds(60), "unshare",
                      {"-m", "bash", KOLV_SOURCE_DIR "/tests/agentupdate/install_script_harness.sh",
                       tree_.path()});
    EXPECT_TRUE(r.ok()) << r.error;
    const auto status = util::parseInt(util::trimSpace(r.output));
    // The script's own error output shows what went wrong in a failing case.
    const std::string err = util::readFile(tree_.at("stderr")).value_or("");
    if (!err.empty()) std::cerr << "install script stderr:\n" << err;
    EXPECT_TRUE(status.has_value()) << r.output;
    return status.value_or(-1);
  }

  std::vector<std::string> calls() const {
    return util::lines(util::readFile(tree_.at("calls")).value_or(""));
  }
  std::string bin() const {
    return util::readFile(tree_.at("bin/kolv-agent-bin")).value_or("<none>");
  }
  // The update log's messages without their time stamps; each stamp must be `date -Is` output.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    for (const auto& line :
         util::lines(util::readFile(tree_.at("log/kolv-agent-update.log")).value_or(""))) {
      const size_t space = line.find(' ');
      EXPECT_EQ(space, 25u) << line;  // 2024-05-01T12:00:00+03:00
      out.push_back(line.substr(space + 1));
    }
    return out;
  }
  std::set<std::string> tmpNames() const { return testing::listDir(tree_.at("tmp")); }
  // The build the fake service runs, or empty when it is stopped.
  std::string running() const {
    const std::string content = util::readFile(tree_.at("running")).value_or("");
    return std::string(util::trimSpace(content));
  }

  Tree tree_;
};

TEST_F(InstallScriptTest, ActiveNewBuildIsKeptAndTheLeftoversRemoved) {
  stageNewBuild();
  EXPECT_EQ(runScript(), 0);

  EXPECT_EQ(bin(), "new build");
  EXPECT_NE(testing::fileMode(tree_.at("bin/kolv-agent-bin")) & 0100, 0u);
  EXPECT_TRUE(tmpNames().empty()) << "backup and new build gone";
  EXPECT_FALSE(fs::exists(tree_.at("run/kolv-agent-update.env")));
  EXPECT_FALSE(fs::exists(tree_.at("run/kolv-agent-update.sha256")));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl stop kolv-agent [old build]",
                         "systemctl start kolv-agent [new build]",
                         "sleep 2",
                         "systemctl is-active --quiet kolv-agent [new build]",
                     }));
  const std::vector<std::string> story = {
      "=== install phase BIN=" + tree_.at("bin/kolv-agent-bin") + " ===", "stop kolv-agent",
      "start kolv-agent", "success"};
  EXPECT_EQ(logMessages(), story);
  // The same lines reach standard output, which the update unit appends to the log as well.
  EXPECT_EQ(util::lines(util::readFile(tree_.at("stdout")).value_or("")).size(), story.size());
}

TEST_F(InstallScriptTest, InactiveNewBuildIsRolledBack) {
  stageNewBuild();
  tree_.write("dies", "new build\n");
  EXPECT_EQ(runScript(), 1);

  EXPECT_EQ(bin(), "old build");
  // The backup kept the old mode; the rollback only adds the execute bits (chmod +x).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::fileMode(tree_.at("bin/kolv-agent-bin")), (0750u | (0111u & ~mask)));
  EXPECT_TRUE(tmpNames().empty()) << "backup used up";
  EXPECT_TRUE(fs::exists(tree_.at("run/kolv-agent-update.env")));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl stop kolv-agent [old build]",
                         "systemctl start kolv-agent [new build]",
                         "sleep 2",
                         "systemctl is-active --quiet kolv-agent [new build]",
                         "systemctl start kolv-agent [old build]",
                     }));
  const auto log = logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"not active", "rollback"}));
}

TEST_F(InstallScriptTest, FailedStartIsRolledBackAtOnce) {
  stageNewBuild();
  tree_.write("wont-start", "new build\n");
  EXPECT_EQ(runScript(), 1);
  EXPECT_EQ(bin(), "old build");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "systemctl stop kolv-agent [old build]",
                         "systemctl start kolv-agent [new build]",
                         "systemctl start kolv-agent [old build]",
                     }));
  EXPECT_EQ(logMessages().back(), "rollback");
}

TEST_F(InstallScriptTest, MissingNewBuildChangesNothing) {
  EXPECT_EQ(runScript(), 1);
  EXPECT_EQ(bin(), "old build");
  EXPECT_TRUE(calls().empty()) << "the running agent is not stopped";
  EXPECT_TRUE(fs::exists(tree_.at("run/kolv-agent-update.env")));
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "=== install phase BIN=" + tree_.at("bin/kolv-agent-bin") + " ===",
                               "missing /tmp/kolv-agent-new"}));
}

TEST_F(InstallScriptTest, FilesOthersPlacedInTmpAreNeverInstalled) {
  // Someone else's build under the new build's name counts as missing.
  stageNewBuild();
  ASSERT_EQ(::chown(tree_.at("tmp/kolv-agent-new").c_str(), 65534, 65534), 0);
  EXPECT_EQ(runScript(), 1);
  EXPECT_EQ(bin(), "old build");
  EXPECT_EQ(logMessages().back(), "missing /tmp/kolv-agent-new");

  // A link planted at the backup's name neither receives the copy nor comes back in a rollback.
  fs::remove(tree_.at("tmp/kolv-agent-new"));
  stageNewBuild();
  tree_.write("victim", "precious");
  fs::create_symlink(tree_.at("victim"), tree_.at("tmp/kolv-agent-backup"));
  tree_.write("dies", "new build\n");
  EXPECT_EQ(runScript(), 1);
  EXPECT_EQ(util::readFile(tree_.at("victim")), "precious");
  EXPECT_EQ(bin(), "old build");
}

// Every way an install can go wrong ends the same: the old build at BIN and running, no "success",
// and the update log telling what happened.
TEST_F(InstallScriptTest, EveryFailureLeavesTheOldBuildRunning) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> breakIt;
    std::vector<std::string> story;  // prefixes of log lines, in this order
  };
  const std::string binPath = tree_.at("bin/kolv-agent-bin");
  const std::string installFailed = "install of /tmp/kolv-agent-new over " + binPath + " failed: ";
  const std::vector<Case> cases = {
      {"read-only target folder",
       [](const Tree& t) {
         t.write("namespace-setup.sh",
                 "mount --bind \"$TREE/bin\" \"$TREE/bin\"\n"
                 "mount -o remount,bind,ro \"$TREE/bin\"\n");
       },
       {"stop kolv-agent", installFailed}},
      {"read-only backup location",
       [](const Tree& t) { t.write("namespace-setup.sh", "mount -o remount,bind,ro /tmp\n"); },
       {"stop kolv-agent", "backup of " + binPath + " failed, update stopped: "}},
      {"full backup location",
       [](const Tree& t) {
         // /tmp on a small tmpfs that holds the new build and nothing more.
         t.write("namespace-setup.sh",
                 "mount -t tmpfs -o size=64k tmpfs /tmp\n"
                 "cp -p \"$TREE/tmp/kolv-agent-new\" /tmp/\n"
                 "cat /dev/zero >/tmp/filler 2>/dev/null || true\n");
       },
       {"stop kolv-agent", "backup of " + binPath + " failed, update stopped: "}},
      {"new build is not the verified one",
       [](const Tree& t) { t.write("tmp/kolv-agent-new", "tampered build", 0755); },
       {"stop kolv-agent", installFailed}},
      {"new build fails to start",
       [](const Tree& t) { t.write("wont-start", "new build\n"); },
       {"start kolv-agent", "rollback"}},
      {"new build exits after its start",
       [](const Tree& t) { t.write("dies", "new build\n"); },
       {"start kolv-agent", "not active", "rollback"}},
      {"another build lands at BIN during the start",
       [](const Tree& t) {
         t.write("on-start",
                 "#!/bin/bash\n"
                 "bin=\"$TREE/bin/kolv-agent-bin\"\n"
                 "if [ \"$(cat \"$bin\")\" = \"new build\" ]; then printf 'other build' >\"$bin\"; "
                 "fi\n",
                 0755);
       },
       {"start kolv-agent", "installed " + binPath + " is not the new build", "rollback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"namespace-setup.sh", "wont-start", "dies", "on-start", "calls",
                          "log/kolv-agent-update.log"})
      fs::remove(tree_.at(f));
    for (const auto& name : tmpNames()) fs::remove_all(tree_.at("tmp/" + name));
    tree_.write("bin/kolv-agent-bin", "old build", 0750);
    tree_.write("running", "old build\n");
    writeEnvFile(testing::sha256Hex("new build"));
    stageNewBuild();
    c.breakIt(tree_);

    EXPECT_EQ(runScript(), 1);
    EXPECT_EQ(bin(), "old build");
    EXPECT_EQ(running(), "old build") << "the service runs the old build again";
    EXPECT_EQ(testing::listDir(tree_.at("bin")), std::set<std::string>{"kolv-agent-bin"})
        << "no half-installed copy left beside BIN";
    const auto log = logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "success"), 0);
    auto at = log.begin();
    for (const auto& want : c.story) {
      at = std::find_if(at, log.end(), [&](const std::string& l) { return l.starts_with(want); });
      EXPECT_NE(at, log.end()) << "no \"" << want << "\" in the log:\n"
                               << util::join(log, "\n") << "\ncalls:\n"
                               << util::join(calls(), "\n");
      if (at == log.end()) break;
      ++at;
    }
  }
}

}  // namespace
}  // namespace kolv::agentupdate
