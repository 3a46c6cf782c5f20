#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "cpu_test_scripts.h"
#include "support/scripted_runner.h"
#include "util/file.h"

namespace kolv::collect {
namespace {

namespace scripts = kolv::testing::cpu;
using kolv::testing::ScriptedRunner;
using std::chrono::milliseconds;

// Records the pauses instead of sleeping.
struct PauseLog {
  std::vector<std::chrono::nanoseconds> pauses;
  Pause fn() {
    return [this](std::chrono::nanoseconds d, const executil::Deadline&) { pauses.push_back(d); };
  }
};

TEST(ParseProcStatCPU, SumsEveryColumnAndTakesTheFourthAsIdle) {
  const auto line = util::readFile(KOLV_FIXTURES_DIR "/cpu/proc-stat-cpu-line.txt");
  ASSERT_TRUE(line);
  const CPUSample s = parseProcStatCPU(*line);
  EXPECT_EQ(s.idle, 46828483u);
  EXPECT_EQ(s.total, 10132153u + 290696 + 3084719 + 46828483 + 16683 + 0 + 25195 + 0 + 175628 + 0);

  // Words that are not unsigned numbers are skipped; the idle column is the fourth parsed one.
  const CPUSample skipped = parseProcStatCPU("cpu  7 x -2 5 11 13");
  EXPECT_EQ(skipped.idle, 13u);
  EXPECT_EQ(skipped.total, 7u + 5 + 11 + 13);

  // Counters above the signed range are still counters.
  const CPUSample big = parseProcStatCPU("cpu 18446744073709551615 0 0 0");
  EXPECT_EQ(big.total, 18446744073709551615u);

  for (const char* bad : {"", "cpu 1 2 3", "cpu  "}) {
    const CPUSample z = parseProcStatCPU(bad);
    EXPECT_EQ(z.idle, 0u) << bad;
    EXPECT_EQ(z.total, 0u) << bad;
  }
}

TEST(LoadBetween, Cases) {
  EXPECT_DOUBLE_EQ(*loadBetween({800, 1000}, {900, 1200}), (1 - 100.0 / 200.0) * 100);
  EXPECT_FALSE(loadBetween({800, 1000}, {900, 1000}));  // total did not grow
  EXPECT_FALSE(loadBetween({800, 1000}, {0, 0}));       // second sample failed
  // An idle counter that ran backwards must not wrap into a figure of about -1e19 percent.
  EXPECT_FALSE(loadBetween({800, 1000}, {799, 1200}));
  // Idle growing faster than the total is not clamped.
  EXPECT_DOUBLE_EQ(*loadBetween({0, 0}, {300, 200}), (1 - 300.0 / 200.0) * 100);
}

TEST(CPULoad, TwoProcStatSamplesWithAPauseBetween) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kHiveOS, "no\n")
      .onOutput(scripts::kProcStat, "cpu  100 0 100 800 0 0 0 0 0 0\n")
      .onOutput(scripts::kProcStat, "cpu  150 0 150 900 0 0 0 0 0 0\n");
  PauseLog pause;
  const auto load = cpuLoad(runner.host(), std::nullopt, pause.fn());
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(*load, (1 - 100.0 / 200.0) * 100);
  EXPECT_EQ(runner.keys(),
            (std::vector<std::string>{scripts::kHiveOS, scripts::kProcStat, scripts::kProcStat}));
  EXPECT_EQ(pause.pauses, std::vector<std::chrono::nanoseconds>{milliseconds(200)});
  const auto calls = runner.calls();
  EXPECT_EQ(calls[0].timeout, milliseconds(600));
  EXPECT_EQ(calls[1].timeout, milliseconds(200));
}

TEST(CPULoad, FirstSampleFailingGivesTheAverageSinceBoot) {
  ScriptedRunner runner;
  runner.onError(scripts::kProcStat, "context deadline exceeded", executil::ErrorKind::kDeadline)
      .onOutput(scripts::kProcStat, "cpu  100 0 100 800 0 0 0 0 0 0\n");
  PauseLog pause;
  const auto load = cpuLoad(runner.host(), std::nullopt, pause.fn());
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(*load, (1 - 800.0 / 1000.0) * 100);
}

TEST(CPULoad, AbsentWhenSamplesFailOrTotalDoesNotGrow) {
  {
    ScriptedRunner runner;  // nothing scripted: every run fails
    PauseLog pause;
    EXPECT_FALSE(cpuLoad(runner.host(), std::nullopt, pause.fn()));
  }
  {
    ScriptedRunner runner;
    runner.onOutput(scripts::kProcStat, "cpu  100 0 100 800 0 0 0 0 0 0\n");
    PauseLog pause;
    EXPECT_FALSE(cpuLoad(runner.host(), std::nullopt, pause.fn()));
  }
}

TEST(CPULoad, HiveOSTakesTopsFigureAsPrinted) {
  for (const std::string figure : {"8.2", "112.5", "-3"}) {
    ScriptedRunner runner;
    runner.onOutput(scripts::kHiveOS, "yes\n").onOutput(scripts::kHiveTop, figure + "\n");
    PauseLog pause;
    const auto load = cpuLoad(runner.host(), std::nullopt, pause.fn());
    ASSERT_TRUE(load) << figure;
    EXPECT_DOUBLE_EQ(*load, std::stod(figure));
    EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kHiveOS, scripts::kHiveTop}));
    EXPECT_EQ(runner.calls()[1].timeout, milliseconds(1200));
    EXPECT_TRUE(pause.pauses.empty());
  }
}

TEST(CPULoad, HiveOSFallsBackToProcStatWhenTopGivesNoNumber) {
  for (const std::string out : {"", "nan", "inf", "-nan", "Cpu(s): 3 us"}) {
    ScriptedRunner runner;
    runner.onOutput(scripts::kHiveOS, "yes")
        .onOutput(scripts::kHiveTop, out)
        .onOutput(scripts::kProcStat, "cpu  100 0 100 800 0 0 0 0 0 0")
        .onOutput(scripts::kProcStat, "cpu  200 0 100 900 0 0 0 0 0 0");
    PauseLog pause;
    const auto load = cpuLoad(runner.host(), std::nullopt, pause.fn());
    ASSERT_TRUE(load) << out;
    EXPECT_DOUBLE_EQ(*load, 50) << out;
    EXPECT_EQ(runner.count(scripts::kProcStat), 2u);
  }
}

}  // namespace
}  // namespace kolv::collect
