#include "agentupdate/infrastructure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

constexpr const char* kReload = "systemctl daemon-reload";

// The modification time in nanoseconds, to tell whether a file was written again.
int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

unsigned umaskNow() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class InfrastructureTest : public ::testing::Test {
 protected:
  std::string script() const { return root_.at("/usr/local/lib/kolv/run-update.sh"); }
  std::string unit() const { return root_.at("/etc/systemd/system/kolv-agent-update.service"); }

  testing::TempDir root_;
  testing::ScriptedRunner runner_;
  executil::Host host_ = runner_.host(root_.path());
};

TEST_F(InfrastructureTest, FreshHostGetsEverythingAndOneReloadThenNothing) {
  root_.mkdir("etc/systemd/system");
  runner_.onOutput(kReload, "");

  ASSERT_EQ(ensureUpdateInfrastructure(host_), std::nullopt);
  const unsigned mask = umaskNow();
  EXPECT_EQ(testing::fileMode(root_.at("/usr/local/lib/kolv")), 0755u & ~mask);
  EXPECT_EQ(util::readFile(script()), std::string(kInstallScript));
  EXPECT_EQ(testing::fileMode(script()), 0755u & ~mask);
  EXPECT_EQ(util::readFile(unit()), std::string(kUpdateUnit));
  EXPECT_EQ(testing::fileMode(unit()), 0644u & ~mask);
  EXPECT_EQ(runner_.keys(), std::vector<std::string>{kReload});

  const int64_t scriptTime = mtimeNs(script());
  const int64_t unitTime = mtimeNs(unit());
  ASSERT_EQ(ensureUpdateInfrastructure(host_), std::nullopt);
  EXPECT_EQ(mtimeNs(script()), scriptTime);
  EXPECT_EQ(mtimeNs(unit()), unitTime);
  EXPECT_EQ(runner_.count(kReload), 1u);
}

TEST_F(InfrastructureTest, EditedFilesAreRestoredKeepingTheirMode) {
  root_.write("/usr/local/lib/kolv/run-update.sh",
              std::string(kInstallScript.substr(0, 40)) + "\nexit 0\n", 0700);
  root_.write("/etc/systemd/system/kolv-agent-update.service", std::string(kUpdateUnit), 0600);

  ASSERT_EQ(ensureUpdateInfrastructure(host_), std::nullopt);
  EXPECT_EQ(util::readFile(script()), std::string(kInstallScript));
  EXPECT_EQ(testing::fileMode(script()), 0700u);
  EXPECT_TRUE(runner_.keys().empty()) << "unit unchanged: no reload";

  // A failing reload is no failure of the update.
  root_.write("/etc/systemd/system/kolv-agent-update.service", std::string(kUpdateUnit) + "#\n",
              0600);
  runner_.onError(kReload, "Failed to reload daemon: Access denied\n", executil::ErrorKind::kExec);
  ASSERT_EQ(ensureUpdateInfrastructure(host_), std::nullopt);
  EXPECT_EQ(util::readFile(unit()), std::string(kUpdateUnit));
  EXPECT_EQ(testing::fileMode(unit()), 0600u);
  EXPECT_EQ(runner_.count(kReload), 1u);
}

TEST_F(InfrastructureTest, FailuresNameTheirStep) {
  root_.write("/usr/local/lib", "a file where the folder belongs");
  EXPECT_EQ(ensureUpdateInfrastructure(host_),
            "mkdir " + root_.at("/usr/local/lib") + ": not a directory");

  testing::TempDir other;
  other.mkdir("/usr/local/lib/kolv/run-update.sh");  // a folder cannot be written as a file
  auto host = runner_.host(other.path());
  EXPECT_EQ(ensureUpdateInfrastructure(host), "write run-update.sh: open " +
                                                  other.at("/usr/local/lib/kolv/run-update.sh") +
                                                  ": is a directory");

  testing::TempDir noUnitDir;  // no /etc/systemd/system
  host = runner_.host(noUnitDir.path());
  EXPECT_EQ(ensureUpdateInfrastructure(host),
            "write unit: open " + noUnitDir.at("/etc/systemd/system/kolv-agent-update.service") +
                ": no such file or directory");
  EXPECT_TRUE(runner_.keys().empty());
}

TEST(UpdateUnitTest, RunsTheScriptOnceIntoTheUpdateLogAndIsNeverEnabled) {
  const auto lines = util::lines(kUpdateUnit);
  ASSERT_EQ(lines.size(), 11u);  // [Unit] and 3 keys, a blank line, [Service] and 5 keys
  EXPECT_EQ(lines[0], "[Unit]");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "[Service]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Type=oneshot"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ExecStart=/usr/local/lib/kolv/run-update.sh"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "StandardOutput=append:/var/log/kolv-agent-update.log"),
      lines.end());
  EXPECT_EQ(kUpdateUnit.find("[Install]"), std::string_view::npos);
  EXPECT_TRUE(kUpdateUnit.ends_with("\n"));
  EXPECT_TRUE(kInstallScript.starts_with("#!/bin/bash\n"));
}

}  // namespace
}  // namespace kolv::agentupdate
