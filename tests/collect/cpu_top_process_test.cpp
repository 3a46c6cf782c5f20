#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "cpu_test_scripts.h"
#include "support/scripted_runner.h"

namespace kolv::collect {
namespace {

namespace scripts = kolv::testing::cpu;
using kolv::testing::ScriptedRunner;
using std::chrono::milliseconds;

TEST(ParseTopRanking, Cases) {
  const auto top = parseTopRanking("xmrig                                              191.9");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "xmrig");
  EXPECT_EQ(top->cpuPct, 191.9);
  EXPECT_FALSE(top->uptimeSec);

  // A figure that does not parse still gives a record, with 0.
  for (const char* line : {"xmrig n/a", "xmrig nan", "xmrig inf extra"}) {
    const auto t = parseTopRanking(line);
    ASSERT_TRUE(t) << line;
    EXPECT_EQ(t->cpuPct, 0.0) << line;
  }
  EXPECT_FALSE(parseTopRanking("xmrig"));
  EXPECT_FALSE(parseTopRanking(""));
}

TEST(TopCPUProcess, NameShareAndAge) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kRanking, "xmrig                                              191.9\n")
      .onOutput(scripts::pidLookup("'xmrig'"), "   2411")
      .onOutput(scripts::age("2411"), "   5025\n");
  const auto top = TopCPUProcess(runner.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "xmrig");
  EXPECT_EQ(top->cpuPct, 191.9);
  EXPECT_EQ(top->uptimeSec, 5025);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].timeout, milliseconds(1500));
  EXPECT_EQ(calls[1].timeout, milliseconds(1200));
  EXPECT_EQ(calls[2].timeout, milliseconds(1200));
}

TEST(TopCPUProcess, NameWithShellCharactersIsOneQuotedWord) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kRanking, "it's$(reboot)`id` 12.5\n")
      .onOutput(scripts::pidLookup("'it'\\''s$(reboot)`id`'"), "77");
  const auto top = TopCPUProcess(runner.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "it's$(reboot)`id`");
  EXPECT_EQ(runner.count(scripts::pidLookup("'it'\\''s$(reboot)`id`'")), 1u);
  EXPECT_EQ(runner.count(scripts::age("77")), 1u);
}

TEST(TopCPUProcess, NoIdOrNoAgeLeavesOnlyTheAgeAbsent) {
  // No id found, an id that is not a bare number, an age that does not parse.
  struct Case {
    const char* pid;
    const char* age;
    size_t calls;
  };
  for (const auto& c : {Case{"", "", 2}, Case{"12;reboot", "", 2}, Case{"12", "n/a", 3}}) {
    ScriptedRunner runner;
    runner.onOutput(scripts::kRanking, "miner 50\n")
        .onOutput(scripts::pidLookup("'miner'"), c.pid)
        .onOutput(scripts::age("12"), c.age);
    const auto top = TopCPUProcess(runner.host(), std::nullopt);
    ASSERT_TRUE(top) << c.pid;
    EXPECT_EQ(top->name, "miner");
    EXPECT_EQ(top->cpuPct, 50.0);
    EXPECT_FALSE(top->uptimeSec) << c.pid;
    EXPECT_EQ(runner.calls().size(), c.calls) << c.pid;
  }
}

TEST(TopCPUProcess, AbsentWhenTheRankingFails) {
  for (const char* out : {"", "   \n", "lonely\n"}) {
    ScriptedRunner runner;
    runner.onOutput(scripts::kRanking, out);
    EXPECT_FALSE(TopCPUProcess(runner.host(), std::nullopt)) << out;
    EXPECT_EQ(runner.calls().size(), 1u);
  }
  ScriptedRunner failing;
  EXPECT_FALSE(TopCPUProcess(failing.host(), std::nullopt));
}

}  // namespace
}  // namespace kolv::collect
