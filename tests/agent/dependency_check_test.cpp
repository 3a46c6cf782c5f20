#include "agent/dependency_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "support/fakes.h"
#include "support/scripted_runner.h"

using namespace std::chrono_literals;
using kolv::agent::checkDependencies;
using kolv::testing::LogCapture;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;

namespace {

const std::vector<std::string> kTools = {"systemctl", "lscpu", "ip",      "ps",        "free",
                                         "df",        "lsblk", "sensors", "turbostat", "nvidia-smi",
                                         "dmidecode", "curl",  "top"};

const std::string kTurbostatProbe =
    "command -v turbostat 2>/dev/null || which turbostat 2>/dev/null || ls -1 "
    "/usr/lib/linux-tools/*/turbostat 2>/dev/null | head -n1";

std::string probe(const std::string& tool) {
  if (tool == "turbostat") return kTurbostatProbe;
  return "command -v " + tool + " 2>/dev/null || which " + tool + " 2>/dev/null";
}

// A host where every tool except the given ones is found in /usr/bin.
void installAllBut(ScriptedRunner& runner, const std::set<std::string>& missing) {
  for (const auto& tool : kTools)
    if (!missing.count(tool)) runner.onOutput(probe(tool), "/usr/bin/" + tool + "\n");
}

// The check's log on a host whose /etc/os-release holds osRelease (nullopt: no such file).
std::vector<std::string> logOf(ScriptedRunner& runner,
                               const std::optional<std::string>& osRelease = "ID=debian\n") {
  TempDir root;
  root.mkdir("etc");
  if (osRelease) root.write("etc/os-release", *osRelease);
  LogCapture log;
  checkDependencies(runner.host(root.path()));
  return log.lines();
}

const std::string kAllRequired = "✓ All required dependencies are installed";
const std::string kAllOptional = "✓ All optional dependencies are installed";
std::string hint(const std::string& packages) {
  return "INFO: Some metrics may be less accurate. Consider installing: " + packages;
}

}  // namespace

TEST(CheckDependencies, EveryToolPresentProbesAllInOrderUnderOneDeadline) {
  ScriptedRunner runner;
  installAllBut(runner, {});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(logOf(runner), (std::vector<std::string>{kAllRequired, kAllOptional}));
  const auto after = std::chrono::steady_clock::now();

  std::vector<std::string> want;
  for (const auto& tool : kTools) want.push_back(probe(tool));
  EXPECT_EQ(runner.keys(), want);
  EXPECT_EQ(runner.keys()[0], "command -v systemctl 2>/dev/null || which systemctl 2>/dev/null");

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), kTools.size());
  ASSERT_TRUE(calls[0].deadline.has_value());
  EXPECT_GE(*calls[0].deadline, before + 10s);
  EXPECT_LE(*calls[0].deadline, after + 10s);
  for (const auto& c : calls) {
    EXPECT_EQ(c.name, "bash");
    EXPECT_EQ(c.args.at(0), "-c");
    EXPECT_EQ(c.timeout, 1s);
    EXPECT_EQ(c.deadline, calls[0].deadline) << "every probe shares the check's one deadline";
  }
}

TEST(CheckDependencies, NamesTheMissingToolsOfEachListInListOrder) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::vector<std::string> log;
  } cases[] = {
      {"no NVIDIA driver, no lm-sensors",
       {"nvidia-smi", "sensors"},
       {kAllRequired, "INFO: Missing optional dependencies: sensors, nvidia-smi",
        hint("lm-sensors")}},
      {"no dmidecode, no lsblk",
       {"dmidecode", "lsblk"},
       {"WARNING: Missing required dependencies: lsblk",
        "WARNING: Some metrics may not be collected correctly!",
        "INFO: Missing optional dependencies: dmidecode", hint("dmidecode")}},
      {"several required",
       {"ps", "systemctl", "df"},
       {"WARNING: Missing required dependencies: systemctl, ps, df",
        "WARNING: Some metrics may not be collected correctly!", kAllOptional}},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    installAllBut(runner, c.missing);
    EXPECT_EQ(logOf(runner), c.log) << c.what;
  }
}

// The hint names the packages of what is missing, as the host's distribution calls them.
TEST(CheckDependencies, InstallHintNamesOnlyWhatIsMissingInTheDistributionsNames) {
  struct Case {
    const char* what;
    std::optional<std::string> osRelease;
    std::set<std::string> missing;
    std::string last;  // the hint line
  } cases[] = {
      {"Debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       {"sensors", "turbostat"},
       hint("lm-sensors, linux-cpupower")},
      {"Ubuntu",
       "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n",
       {"sensors", "turbostat"},
       hint("lm-sensors, linux-tools-generic")},
      {"an Ubuntu derivative",
       "ID=hiveos\nID_LIKE=\"ubuntu debian\"\n",
       {"turbostat"},
       hint("linux-tools-generic")},
      {"a Debian derivative",
       "ID='raspbian'\nID_LIKE='debian'\n",
       {"turbostat", "curl"},
       hint("linux-cpupower, curl")},
      {"unknown distribution", std::nullopt, {"turbostat"}, hint("turbostat")},
      {"only the NVIDIA driver",
       "ID=debian\n",
       {"nvidia-smi"},
       "INFO: Some metrics may be less accurate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    installAllBut(runner, c.missing);
    const auto log = logOf(runner, c.osRelease);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.last);
  }
}

TEST(CheckDependencies, TurbostatOnlyUnderLinuxToolsCountsAsPresent) {
  // The probe's last lookup is the only one that finds it; with the real bash this is what the
  // script prints when command -v and which come back empty.
  ScriptedRunner runner;
  installAllBut(runner, {"turbostat"});
  runner.onOutput(kTurbostatProbe, "/usr/lib/linux-tools/6.8.0-45-generic/turbostat\n");
  EXPECT_EQ(logOf(runner), (std::vector<std::string>{kAllRequired, kAllOptional}));
}

TEST(CheckDependencies, FailedOrBlankProbesCountAsMissing) {
  ScriptedRunner runner;
  installAllBut(runner, {"ip", "free", "curl", "top", "sensors"});
  runner.onOutput(probe("ip"), " \n\t\n");  // success with only blanks
  runner.onError(probe("free"), "context deadline exceeded", kolv::executil::ErrorKind::kDeadline);
  runner.onError(probe("curl"), "bash: warning\n", kolv::executil::ErrorKind::kExec);
  runner.on(probe("top"), {"/usr/bin/top\n", kolv::executil::ErrorKind::kProcess, "exit status 1"});
  // "sensors" is unscripted: the runner fails it with "exit status 127".
  EXPECT_EQ(logOf(runner),
            (std::vector<std::string>{"WARNING: Missing required dependencies: ip, free",
                                      "WARNING: Some metrics may not be collected correctly!",
                                      "INFO: Missing optional dependencies: sensors, curl, top",
                                      hint("lm-sensors, curl, procps")}));
  EXPECT_EQ(runner.calls().size(), kTools.size()) << "a failed probe does not stop the check";
}

TEST(CheckDependencies, ProbeScriptsWorkWithTheRealShell) {
  // A search path holding only bash, which and fake tools: the probes find exactly those.
  TempDir dir;
  dir.mkdir("bin");
  for (const char* tool : {"bash", "which"})
    ASSERT_EQ(::symlink(("/usr/bin/" + std::string(tool)).c_str(),
                        dir.at("bin/" + std::string(tool)).c_str()),
              0);
  for (const auto& tool : kTools)
    if (tool != "sensors" && tool != "nvidia-smi" && tool != "lsblk")
      dir.write("bin/" + tool, "#!/bin/sh\n", 0755);

  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.at("bin").c_str(), 1);
  dir.write("etc/os-release", "ID=debian\n");
  LogCapture log;
  checkDependencies(kolv::executil::Host{&kolv::executil::realRunner(), dir.path()});
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING: Missing required dependencies: lsblk",
                                      "WARNING: Some metrics may not be collected correctly!",
                                      "INFO: Missing optional dependencies: sensors, nvidia-smi",
                                      hint("lm-sensors")}));
}
