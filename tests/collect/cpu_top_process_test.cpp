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

TEST(RankProcesses, SumsByNameAndLeavesOutToolsAndTheAgentsOwnTree) {
  // 300 is the agent: its tool "head" (a grandchild) would otherwise rank first.
  const std::string table =
      "  1   0 9000 systemd 9.0\n"
      "300   1  600 kolv-agent 0.5\n"
      "301 300    1 bash 0.1\n"
      "302 301    0 head 80.0\n"
      "303 300   20 sh 1.0\n"
      "410   1 5025 xmrig 30.5\n"
      "411 410 5019 xmrig 30.25\n"
      "500   1   77 Web Content 12.0\n"
      "501   1    3 awk 70.0\n"
      "PID PPID ELAPSED COMMAND %CPU\n"
      "bad 1 5 other 99\n";
  const auto top = rankProcesses(table, 300);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "xmrig");
  EXPECT_EQ(top->cpuPct, 60.75);
  // The age of the first xmrig listed, as `ps -C xmrig` would have named it.
  EXPECT_EQ(top->uptimeSec, 5025);
  // Without knowing itself, the agent's tool wins: the fault this guards against.
  EXPECT_EQ(rankProcesses(table, std::nullopt)->name, "head");
}

TEST(RankProcesses, FiguresTiesAndEmptyTables) {
  struct Case {
    const char* table;
    const char* name;
    double cpu;
    std::optional<int64_t> age;
  };
  for (const auto& c : {
           Case{"7 1 40 miner n/a\n", "miner", 0, 40},               // unreadable figure: 0
           Case{"7 1 40 miner 12.5%\n", "miner", 12.5, 40},          // the leading number
           Case{"7 1 1 alpha 5\n8 1 2 beta 5\n", "beta", 5, 2},      // equal shares: later name
           Case{"7 1 40 miner 33.3333333\n", "miner", 33.3333, 40},  // six significant digits
           Case{"7 1 - miner 50\n", "miner", 50, std::nullopt},      // an age ps could not give
           // A name with blanks ranks by its first word and its second word as the figure, as
           // the ranking always read it; no process has that name whole, so no age.
           Case{"7 1 40 Web Content 9\n", "Web", 0, std::nullopt},
           // The whole-name process gives the age, though the name with blanks is listed first.
           Case{"7 1 40 tool a 9\n8 1 30 tool 9\n", "tool", 9, 30},
       }) {
    const auto top = rankProcesses(c.table, std::nullopt);
    ASSERT_TRUE(top) << c.table;
    EXPECT_EQ(top->name, c.name) << c.table;
    EXPECT_EQ(top->cpuPct, c.cpu) << c.table;
    EXPECT_EQ(top->uptimeSec, c.age) << c.table;
  }
  for (const char* table : {"", "  \n", "7 1 5 lonely\n", "7 1 5 bash 50\n"})
    EXPECT_FALSE(rankProcesses(table, std::nullopt)) << table;
}

TEST(TopCPUProcess, NameShareAndAgeFromOneTable) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kRanking,
                  "2411 1 5025 xmrig                                     191.9\n");
  const auto top = TopCPUProcess(runner.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "xmrig");
  EXPECT_EQ(top->cpuPct, 191.9);
  EXPECT_EQ(top->uptimeSec, 5025);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout, milliseconds(1500));
}

TEST(TopCPUProcess, AgeLookedUpWhenTheTableCannotGiveIt) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kRanking, "2411 1 - xmrig 191.9\n")
      .onOutput(scripts::pidLookup("'xmrig'"), "   2411")
      .onOutput(scripts::age("2411"), "   5025\n");
  const auto top = TopCPUProcess(runner.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->uptimeSec, 5025);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].timeout, milliseconds(1200));
  EXPECT_EQ(calls[2].timeout, milliseconds(1200));
}

TEST(TopCPUProcess, NameWithShellCharactersIsOneQuotedWord) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kRanking, "77 1 - it's$(reboot)`id` 12.5\n")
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
    runner.onOutput(scripts::kRanking, "12 1 - miner 50\n")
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
  for (const char* out : {"", "   \n", "7 1 5 lonely\n"}) {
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
