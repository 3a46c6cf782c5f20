#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "cpu_test_scripts.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/file.h"

namespace kolv::collect {
namespace {

namespace scripts = kolv::testing::cpu;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;
using std::chrono::milliseconds;

std::string fixture(const std::string& name) {
  return util::readFile(std::string(KOLV_FIXTURES_DIR "/cpu/") + name).value_or("<missing>");
}

struct PauseLog {
  std::vector<std::chrono::nanoseconds> pauses;
  Pause fn() {
    return [this](std::chrono::nanoseconds d, const executil::Deadline&) { pauses.push_back(d); };
  }
};

TEST(ParseTurbostatPkgWatt, LastPlausibleFigure) {
  EXPECT_EQ(parseTurbostatPkgWatt(fixture("turbostat-pkgwatt.txt")), 46.12);
  // 1000 W and more, 0 and garbage are not readings; an earlier good one stays.
  EXPECT_FALSE(parseTurbostatPkgWatt(fixture("turbostat-implausible.txt")));
  EXPECT_EQ(parseTurbostatPkgWatt("pkgwatt\n  33.10  \nPkgWatt\n1000\n"), 33.1);
  EXPECT_EQ(parseTurbostatPkgWatt("PkgWatt\n21.5\nPkgWatt\nnan\n\n"), 21.5);
  EXPECT_EQ(parseTurbostatPkgWatt("PkgWatt\n999.9\n"), 999.9);
  EXPECT_FALSE(parseTurbostatPkgWatt(""));
  EXPECT_FALSE(parseTurbostatPkgWatt("PkgWatt\ninf\n"));
}

TEST(CPUPowerTurbostat, NotInstalledRunsNothingElse) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kFindTurbostat, "");
  EXPECT_FALSE(cpuPowerTurbostat(runner.host(), std::nullopt));
  EXPECT_EQ(runner.keys(), std::vector<std::string>{scripts::kFindTurbostat});
  EXPECT_EQ(runner.calls()[0].timeout, milliseconds(600));
}

// Without root rights the sudo form follows; as root it is the same command, which runs once.
TEST(CPUPowerTurbostat, FallsBackToSudoWithTheSameCommandLine) {
  const std::string path = "'/usr/lib/linux-tools/6.8.0-45-generic/turbostat'";
  ScriptedRunner runner;
  runner.onOutput(scripts::kFindTurbostat, "/usr/lib/linux-tools/6.8.0-45-generic/turbostat")
      .onError(scripts::turbostat(path, false), "exit status 1")
      .onOutput(scripts::turbostat(path, true), fixture("turbostat-pkgwatt.txt"));
  const auto watts = cpuPowerTurbostat(runner.host(), std::nullopt);
  const auto calls = runner.calls();
  if (scripts::agentIsRoot()) {
    EXPECT_FALSE(watts);
    EXPECT_EQ(runner.keys(),
              (std::vector<std::string>{scripts::kFindTurbostat, scripts::turbostat(path, false)}));
    return;
  }
  EXPECT_EQ(watts, 46.12);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].timeout, milliseconds(4500));
  EXPECT_EQ(calls[2].timeout, milliseconds(4500));
}

TEST(CPUPowerTurbostat, OutputWithoutFigureTriesSudoThenGivesUp) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kFindTurbostat, "/usr/sbin/turbostat\n")
      .onOutput(scripts::turbostat("'/usr/sbin/turbostat'", false), "PkgWatt\n0.00\n");
  EXPECT_FALSE(cpuPowerTurbostat(runner.host(), std::nullopt));
  std::vector<std::string> want{scripts::kFindTurbostat,
                                scripts::turbostat("'/usr/sbin/turbostat'", false)};
  if (!scripts::agentIsRoot()) want.push_back(scripts::turbostat("'/usr/sbin/turbostat'", true));
  EXPECT_EQ(runner.keys(), want);
}

TEST(CPUPowerTurbostat, PathFromTheHostIsOneShellWord) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kFindTurbostat, "/opt/my tools/turbo'stat")
      .onOutput(scripts::turbostat("'/opt/my tools/turbo'\\''stat'", false), "PkgWatt\n12.5\n");
  EXPECT_EQ(cpuPowerTurbostat(runner.host(), std::nullopt), 12.5);
}

TEST(CPUPowerSensors, ScriptsInOrderUntilAPlausibleFigure) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kSensorsK10, "  \n")
      .onOutput(scripts::kSensorsZen, "00\n")
      .onOutput(scripts::kSensorsCore, "65.30\n");
  EXPECT_EQ(cpuPowerSensors(runner.host(), std::nullopt), 65.3);
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kSensorsK10, scripts::kSensorsZen,
                                                     scripts::kSensorsCore}));
  for (const auto& call : runner.calls()) EXPECT_EQ(call.timeout, milliseconds(1000));

  ScriptedRunner none;
  none.onOutput(scripts::kSensorsK10, "1000").onOutput(scripts::kSensorsZen, "inf");
  EXPECT_FALSE(cpuPowerSensors(none.host(), std::nullopt));
}

TEST(ReadCPUHwmonPowerW, FirstPlausibleFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{{"power1_average", "85000000\n"}}, 85.0},
      {{{"power1_average", "0"}, {"power1_input", "85000000"}}, 85.0},
      {{{"power1_input", "1000000000"}, {"power2_average", "42500000"}}, 42.5},
      {{{"power1_average", "-1"}, {"power2_input", "12000000"}}, 12.0},
      {{{"power1_average", "abc"}, {"power3_input", "12000000"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& [name, content] : c.files)
      root.write("sys/class/hwmon/hwmon0/" + name, content);
    ScriptedRunner runner;
    EXPECT_EQ(readCPUHwmonPowerW(runner.host(root.path()), "/sys/class/hwmon/hwmon0"), c.want)
        << c.files.front().second;
  }
}

const std::string kZone = "/sys/class/powercap/intel-rapl:0";
const std::string kZoneRead = scripts::raplRead("'/sys/class/powercap/intel-rapl:0'");

TEST(CPUPowerRAPL, EnergyOverEightHundredMilliseconds) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kFindRAPL, kZone + "\n")
      .onOutput(kZoneRead, "123000000\n")
      .onOutput(kZoneRead, "163000000\n");
  PauseLog pause;
  const auto watts = cpuPowerRAPL(runner.host(), std::nullopt, pause.fn());
  ASSERT_TRUE(watts);
  EXPECT_DOUBLE_EQ(*watts, 40000000.0 / 1e6 / 0.8);
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kFindRAPL, kZoneRead, kZoneRead}));
  EXPECT_EQ(pause.pauses, std::vector<std::chrono::nanoseconds>{milliseconds(800)});
  for (const auto& call : runner.calls()) EXPECT_EQ(call.timeout, milliseconds(400));
}

TEST(CPUPowerRAPL, NoFigureFromBadReadings) {
  struct Case {
    const char* name;
    std::vector<executil::RunResult> reads;
  };
  auto out = [](const char* s) { return executil::RunResult{s, executil::ErrorKind::kNone, ""}; };
  const executil::RunResult failed{"", executil::ErrorKind::kProcess, "exit status 1"};
  const std::vector<Case> cases = {
      {"equal", {out("5000000"), out("5000000")}},
      {"wrapped", {out("262143328850"), out("1200000")}},
      {"first failed", {failed, out("5000000")}},
      {"second failed", {out("5000000"), failed}},
      {"garbage", {out("abc"), out("5000000")}},
      {"implausible", {out("0"), out("900000000")}},  // 1125 W
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.onOutput(scripts::kFindRAPL, kZone);
    for (const auto& r : c.reads) runner.on(kZoneRead, r);
    PauseLog pause;
    EXPECT_FALSE(cpuPowerRAPL(runner.host(), std::nullopt, pause.fn())) << c.name;
  }

  ScriptedRunner noZone;
  noZone.onOutput(scripts::kFindRAPL, "\n");
  PauseLog pause;
  EXPECT_FALSE(cpuPowerRAPL(noZone.host(), std::nullopt, pause.fn()));
  EXPECT_EQ(noZone.keys(), std::vector<std::string>{scripts::kFindRAPL});
  EXPECT_TRUE(pause.pauses.empty());
}

TEST(CPUPower, SourcesInOrder) {
  TempDir root;
  root.write("sys/class/hwmon/hwmon0/name", "zenpower\n");
  root.write("sys/class/hwmon/hwmon0/power1_input", "85000000\n");
  ScriptedRunner runner;  // turbostat and sensors fail
  PauseLog pause;
  EXPECT_EQ(cpuPower(runner.host(root.path()), std::nullopt, pause.fn()), 85.0);
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kFindTurbostat, scripts::kSensorsK10,
                                                     scripts::kSensorsZen, scripts::kSensorsCore}));

  ScriptedRunner turbo;
  turbo.onOutput(scripts::kFindTurbostat, "/usr/sbin/turbostat")
      .onOutput(scripts::turbostat("'/usr/sbin/turbostat'", false), "PkgWatt\n44.83\n");
  EXPECT_EQ(cpuPower(turbo.host(root.path()), std::nullopt, pause.fn()), 44.83);
  EXPECT_EQ(turbo.keys().size(), 2u);
}

TEST(CPUPower, AbsentWhenEverySourceIsMissing) {
  TempDir root;
  ScriptedRunner runner;
  PauseLog pause;
  EXPECT_FALSE(cpuPower(runner.host(root.path()), std::nullopt, pause.fn()));
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kFindTurbostat, scripts::kSensorsK10,
                                                     scripts::kSensorsZen, scripts::kSensorsCore,
                                                     scripts::kFindRAPL}));
}

}  // namespace
}  // namespace kolv::collect
