#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collect/miner.h"
#include "collect/miner_detail.h"
#include "executil/run.h"
#include "support/fakes.h"
#include "support/proc_tree.h"
#include "support/scripted_runner.h"
#include "util/file.h"

namespace kolv::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::RunCall;
using testing::ScriptedRunner;
using testing::TempDir;
using namespace std::chrono_literals;

// The agent and the miner processes the searches below find.
const std::string& rigRoot() {
  static const testing::FakeProcTree tree;
  [[maybe_unused]] static const bool filled = (tree.add(2211, 1).add(5120, 1), true);
  return tree.root();
}

std::string fixture(const std::string& name) {
  auto text = util::readFile(std::string(KOLV_FIXTURES_DIR) + "/miner/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

std::string active(const std::string& unit) {
  return "systemctl is-active -- '" + unit + "'.service 2>/dev/null";
}
std::string search(const std::string& hint) {
  return "pgrep -af -- '" + hint + "' 2>/dev/null | grep -v grep";
}
std::string cgroup(const std::string& pid) {
  return "cat /proc/" + pid +
         R"(/cgroup 2>/dev/null | grep -oE 'system\.slice/[^/]+\.service' | head -1 | sed 's|system.slice/||;s|\.service||')";
}
std::string journal(const std::string& unit, int64_t n) {
  return "journalctl -u '" + unit + "'.service -n " + std::to_string(n) + " --no-pager 2>/dev/null";
}
std::string speed(const std::string& unit) {
  return "journalctl -u '" + unit +
         "'.service -n 800 --no-pager 2>/dev/null | grep -E 'miner[[:space:]]+speed' | tail -5";
}
const std::string kScreenLs = "screen -ls 2>/dev/null || true";
const std::string kNvidia =
    "nvidia-smi --query-compute-apps=pid,process_name --format=csv,noheader 2>/dev/null";

std::vector<std::string> numberedLines(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) {
    lines.push_back("Dec 15 04:30:" + std::to_string(10 + i) + " rig01 pearl-miner[4102]: line " +
                    std::to_string(i));
  }
  return lines;
}
std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Stands in for screen: writes the hardcopy where the command asks (checking that the place is
// private), and lets a real tail read it back.
class FakeScreen {
 public:
  FakeScreen(std::string session, std::string window)
      : session_(std::move(session)), window_(std::move(window)) {}

  executil::RunResult operator()(const RunCall& call) {
    const std::string key = call.key();
    const std::string prefix = "screen -S '" + session_ + "' -X hardcopy -h '";
    if (key.rfind(prefix, 0) == 0) {
      const size_t end = key.find("' 2>/dev/null", prefix.size());
      path_ = key.substr(prefix.size(), end - prefix.size());
      struct stat st {};
      const std::string dir = std::filesystem::path(path_).parent_path();
      dirPrivate_ = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                    (st.st_mode & 0777) == 0700 && !std::filesystem::exists(path_);
      util::writeFile(path_, window_);
      return {};
    }
    if (key.rfind("tail -n ", 0) == 0) {
      tailKey_ = key;
      return executil::Run(std::nullopt, 5s, "bash", {"-c", key});
    }
    executil::RunResult r;
    r.kind = executil::ErrorKind::kProcess;
    r.error = "exit status 127";
    return r;
  }

  std::string path_;
  std::string tailKey_;
  bool dirPrivate_ = false;

 private:
  std::string session_;
  std::string window_;
};

TEST(FetchMinerLogs, SystemdMinerJournal) {
  const auto forty = numberedLines(40);
  struct Case {
    int64_t limit;
    int64_t asked;  // the -n of the journal command
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {100, 100, forty},
      {5, 5, std::vector<std::string>(forty.end() - 5, forty.end())},
      {0, 0, {}},
      {-5, 0, {}},  // a negative limit asks for nothing rather than failing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ScriptedRunner runner;
    runner.onOutput(active("pearl-miner"), "active\n");
    // The journal prints everything it has: the tail rule alone must cut it to the limit.
    runner.onOutput(journal("pearl-miner", c.asked), "\n" + joinLines(forty) + "\n");
    const auto got =
        FetchMinerLogs(runner.host(rigRoot()), executil::Clock::now() + 1s, " gpu ", c.limit);
    ASSERT_TRUE(got.lines.has_value());
    EXPECT_EQ(*got.lines, c.want);
    EXPECT_EQ(got.service, "pearl-miner");
    EXPECT_EQ(got.source, "journalctl:pearl-miner");
    EXPECT_EQ(runner.keys(),
              (std::vector<std::string>{active("pearl-miner"), journal("pearl-miner", c.asked)}));
    // The journal read has its own 5 s and is not cut short by the caller's second.
    const auto last = runner.calls().back();
    EXPECT_EQ(last.timeout, 5s);
    EXPECT_EQ(last.deadline, std::nullopt);
  }
}

TEST(FetchMinerLogs, NoMinerGivesAbsentList) {
  for (const char* type : {"", "  ", "hdd"}) {
    SCOPED_TRACE(type);
    ScriptedRunner runner;
    const auto got = FetchMinerLogs(runner.host(rigRoot()), std::nullopt, type, 100);
    EXPECT_EQ(got.lines, std::nullopt);
    EXPECT_EQ(got.service, "");
    EXPECT_EQ(got.source, "");
  }
}

TEST(FetchMinerLogs, ProcessOutsideAnyUnitGivesEmptyList) {
  ScriptedRunner runner;
  runner.onOutput(search("rigel"), "5120 ./rigel -a karlsenhash\n");
  const auto got = FetchMinerLogs(runner.host(rigRoot()), std::nullopt, "rigel", 100);
  ASSERT_TRUE(got.lines.has_value());
  EXPECT_THAT(*got.lines, IsEmpty());
  EXPECT_EQ(got.service, "rigel");
  EXPECT_EQ(got.source, "process:rigel");
  // Resolution, then the log read finds the pid again; no journal is read without a unit.
  EXPECT_EQ(runner.keys(),
            (std::vector<std::string>{active("rigel"), kScreenLs, search("rigel"), cgroup("5120"),
                                      search("rigel"), cgroup("5120")}));
}

TEST(FetchMinerLogs, ProcessInInactiveUnitReadsThatJournal) {
  ScriptedRunner runner;
  runner.onOutput(search("rigel"), "5120 ./rigel -a karlsenhash\n");
  runner.onOutput(cgroup("5120"), "rigel-old\n");
  runner.onOutput(active("rigel-old"), "inactive\n");
  runner.onOutput(journal("rigel-old", 3), "a\nb\nc\n");
  const auto got = FetchMinerLogs(runner.host(rigRoot()), std::nullopt, "rigel", 3);
  ASSERT_TRUE(got.lines.has_value());
  EXPECT_THAT(*got.lines, ElementsAre("a", "b", "c"));
  EXPECT_EQ(got.source, "process:rigel");
}

TEST(FetchMinerLogs, ScreenSessionFromPrivateHardcopy) {
  TempDir root;
  root.mkdir("run");
  FakeScreen screen("alpha-miner", "x\n" + joinLines(numberedLines(12)) + "\n\n\n");
  ScriptedRunner runner;
  runner.onOutput(kScreenLs, fixture("screen-ls.txt"));
  runner.otherwise(std::ref(screen));
  const auto got = FetchMinerLogs(runner.host(root.path()), std::nullopt, "alpha-miner", 10);
  ASSERT_TRUE(got.lines.has_value());
  // tail -n 10 of the window keeps the blank rows, which the trim then drops.
  const auto twelve = numberedLines(12);
  EXPECT_EQ(*got.lines, std::vector<std::string>(twelve.begin() + 5, twelve.end()));
  EXPECT_EQ(got.service, "alpha-miner");
  EXPECT_EQ(got.source, "screen:alpha-miner");
  EXPECT_TRUE(screen.dirPrivate_);
  EXPECT_EQ(screen.path_.rfind(root.at("/run/kolv-agent/screen-"), 0), 0u) << screen.path_;
  EXPECT_EQ(screen.tailKey_, "tail -n 10 '" + screen.path_ + "' 2>/dev/null");
  // Nothing is left behind once read.
  EXPECT_TRUE(std::filesystem::is_empty(root.at("/run/kolv-agent")));
}

TEST(FetchMinerLogs, ScreenSessionGoneGivesEmptyList) {
  TempDir root;
  root.mkdir("run");
  ScriptedRunner runner;  // screen -X fails, tail finds no file
  runner.onOutput(kScreenLs, "There is a screen on:\n\t4711.alpha-miner\t(Detached)\n");
  runner.otherwise([](const RunCall& call) {
    return executil::Run(std::nullopt, 5s, "bash",
                         {"-c", call.key().rfind("tail", 0) == 0 ? call.key() : "exit 1"});
  });
  const auto got = FetchMinerLogs(runner.host(root.path()), std::nullopt, "gpu", 10);
  ASSERT_TRUE(got.lines.has_value());
  EXPECT_THAT(*got.lines, IsEmpty());
  EXPECT_EQ(got.source, "screen:alpha-miner");
  EXPECT_TRUE(std::filesystem::is_empty(root.at("/run/kolv-agent")));
}

TEST(CPUHashrateFromLogs, FoundUnitFirstThenUsualNames) {
  ScriptedRunner runner;
  // Resolution finds xmrig running inside the unit cpu-miner.
  runner.onOutput(search("xmrig"), "2211 /usr/local/bin/xmrig -c /etc/xmrig.json\n");
  runner.onOutput(cgroup("2211"), "cpu-miner\n");
  runner.onOutput(active("cpu-miner"), "active\n");
  runner.onOutput(journal("cpu-miner", 400), fixture("journal-cpu-miner.txt"));
  EXPECT_EQ(CPUHashrateFromLogs(runner.host(rigRoot()), std::nullopt), "1.01 KH/s");
  EXPECT_EQ(runner.keys(),
            (std::vector<std::string>{active("dragonx"), active("xmrig"), kScreenLs,
                                      search("dragonx"), search("xmrig"), cgroup("2211"),
                                      active("cpu-miner"), active("cpu-miner"), speed("cpu-miner"),
                                      journal("cpu-miner", 400)}));
  const auto calls = runner.calls();
  EXPECT_EQ(calls[8].timeout, 6s);
  EXPECT_EQ(calls[9].timeout, 5s);
}

TEST(CPUHashrateFromLogs, ZeroIsAFoundSpeedAndStopsTheWalk) {
  ScriptedRunner runner;
  runner.onOutput(active("dragonx"), "active\n");
  runner.onOutput(speed("dragonx"), fixture("journal-cpu-miner-zero.txt"));
  EXPECT_EQ(CPUHashrateFromLogs(runner.host(rigRoot()), std::nullopt), "0.0 H/s");
  // dragonx is tried once, though both resolution and the usual list name it; xmrig never.
  EXPECT_EQ(runner.keys(),
            (std::vector<std::string>{active("dragonx"), active("dragonx"), speed("dragonx")}));
}

TEST(CPUHashrateFromLogs, UsualNamesReadEvenWhenStoppedOthersSkipped) {
  ScriptedRunner runner;
  // Found active during resolution, stopped a moment later: its journal is not read.
  runner.onOutput(active("cpuminer-opt"), "active\n");
  runner.onOutput(active("cpuminer-opt"), "inactive\n");
  runner.onOutput(search("xmrig"), "2211 xmrig\n");
  runner.onOutput(cgroup("2211"), "cpuminer-opt\n");
  runner.onOutput(journal("xmrig", 400), fixture("journal-cpu-miner.txt"));
  EXPECT_EQ(CPUHashrateFromLogs(runner.host(rigRoot()), std::nullopt), "1.01 KH/s");
  const auto keys = runner.keys();
  const std::vector<std::string> tail(keys.end() - 7, keys.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{active("cpuminer-opt"), active("dragonx"), speed("dragonx"),
                                      journal("dragonx", 400), active("xmrig"), speed("xmrig"),
                                      journal("xmrig", 400)}));
}

TEST(CPUHashrateFromLogs, ScreenMinerWithoutUsualJournalsGivesNothing) {
  ScriptedRunner runner;
  runner.onOutput(kScreenLs, "There is a screen on:\n\t999.xmrig\t(Detached)\n");
  EXPECT_EQ(CPUHashrateFromLogs(runner.host(rigRoot()), std::nullopt), "");
  EXPECT_EQ(runner.count(journal("xmrig", 400)), 1u);
}

TEST(GPUHashratesFromLogs, ByProfile) {
  {
    SCOPED_TRACE("alpha unit");
    ScriptedRunner runner;
    runner.onOutput(active("alpha-miner"), "active\n");
    runner.onOutput(journal("alpha-miner", 400), fixture("journal-gpu-miner-status-extra.txt"));
    EXPECT_THAT(GPUHashratesFromLogs(runner.host(rigRoot()), std::nullopt, 2),
                ElementsAre(Pair(0, "1.711 TH/s"), Pair(1, "1.455 TH/s"), Pair(7, "0.250 TH/s")));
  }
  {
    SCOPED_TRACE("pearl screen");
    TempDir root;
    root.mkdir("run");
    FakeScreen screen("pearl", fixture("screen-hardcopy-pearl-twice.txt"));
    ScriptedRunner runner;
    runner.onOutput(kScreenLs, fixture("screen-ls.txt"));
    runner.otherwise(std::ref(screen));
    EXPECT_THAT(GPUHashratesFromLogs(runner.host(root.path()), std::nullopt, 2),
                ElementsAre(Pair(0, "1.301 TH/s"), Pair(1, "1.004 TH/s"), Pair(2, "0.612 TH/s")));
    EXPECT_EQ(screen.tailKey_, "tail -n 400 '" + screen.path_ + "' 2>/dev/null");
  }
  {
    SCOPED_TRACE("other profile: table first, then per-GPU lines");
    ScriptedRunner runner;
    runner.onOutput(active("lolminer"), "active\n");
    runner.onOutput(journal("lolminer", 400), fixture("journal-gpu-miner-summary-only.txt"));
    EXPECT_THAT(GPUHashratesFromLogs(runner.host(rigRoot()), std::nullopt, 3),
                ElementsAre(Pair(0, "4.118 TH/s")));
    runner.onOutput(journal("lolminer", 400), fixture("journal-gpu-miner-table.txt"));
    EXPECT_THAT(GPUHashratesFromLogs(runner.host(rigRoot()), std::nullopt, 3),
                ElementsAre(Pair(0, "1.234 TH/s"), Pair(1, "0.987 TH/s")));
  }
  {
    SCOPED_TRACE("no miner");
    ScriptedRunner runner;
    EXPECT_THAT(GPUHashratesFromLogs(runner.host(rigRoot()), std::nullopt, 2), IsEmpty());
    EXPECT_EQ(runner.count(kNvidia), 1u);
  }
}

}  // namespace
}  // namespace kolv::collect
