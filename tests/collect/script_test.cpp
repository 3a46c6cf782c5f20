#include "collect/script.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "executil/script_memo.h"
#include "support/scripted_runner.h"

namespace kolv::collect {
namespace {

using kolv::testing::ScriptedRunner;
using std::chrono::seconds;

struct MemoHost {
  ScriptedRunner runner;
  executil::ScriptMemo memo;
  executil::Host host() {
    executil::Host h = runner.host();
    h.memo = &memo;
    return h;
  }
};

TEST(RunScript, SameTextRunsOncePerTickSamplesEveryTime) {
  MemoHost m;
  m.runner.onOutput("sensors", "temp1: +45.0 C\n").onOutput("cat /proc/stat", "cpu 1 2 3 4\n");
  const auto host = m.host();
  for (int tick = 0; tick < 2; ++tick) {
    const executil::MemoTick scope(&m.memo);
    EXPECT_EQ(runScript(host, std::nullopt, seconds(1), "sensors"), "temp1: +45.0 C\n");
    EXPECT_EQ(runScriptTrimmed(host, std::nullopt, seconds(2), "sensors"), "temp1: +45.0 C");
    EXPECT_EQ(runScriptSample(host, std::nullopt, seconds(1), "cat /proc/stat"), "cpu 1 2 3 4");
    EXPECT_EQ(runScriptSample(host, std::nullopt, seconds(1), "cat /proc/stat"), "cpu 1 2 3 4");
  }
  EXPECT_EQ(m.runner.count("sensors"), 2u);  // once in each tick
  EXPECT_EQ(m.runner.count("cat /proc/stat"), 4u);
  // Outside a tick, and without a memo, every call runs.
  runScript(m.host(), std::nullopt, seconds(1), "sensors");
  runScript(m.runner.host(), std::nullopt, seconds(1), "sensors");
  EXPECT_EQ(m.runner.count("sensors"), 4u);
}

TEST(RunScriptKept, GoodAnswersKeptFailuresAndEmptyAnswersAskedAgain) {
  MemoHost m;
  m.runner.onOutput("lscpu", "AMD Ryzen 9\n")
      .onOutput("blank", "  \n")
      .onError("broken", "dmidecode: not found\n", executil::ErrorKind::kExec);
  const auto host = m.host();
  for (int tick = 0; tick < 3; ++tick) {
    const executil::MemoTick scope(&m.memo);
    EXPECT_EQ(runScriptKeptTrimmed(host, std::nullopt, seconds(1), "lscpu"), "AMD Ryzen 9");
    EXPECT_EQ(runScriptKept(host, std::nullopt, seconds(1), "blank"), "  \n");
    EXPECT_EQ(runScriptKept(host, std::nullopt, seconds(1), "broken"), "");
  }
  EXPECT_EQ(m.runner.count("lscpu"), 1u);
  EXPECT_EQ(m.runner.count("blank"), 3u);
  EXPECT_EQ(m.runner.count("broken"), 3u);
  // After a reconnect every fact is read again.
  m.memo.forgetKept();
  runScriptKept(host, std::nullopt, seconds(1), "lscpu");
  EXPECT_EQ(m.runner.count("lscpu"), 2u);
}

TEST(RunScript, MissingToolsAnswerIsGivenAgainUntilTheToolIsInstalled) {
  MemoHost m;
  const std::string temp = "val=$(sensors | grep Tctl); echo -n \"$val\"";
  const std::string board = "dmidecode -t 2 | grep Manufacturer";
  const std::string viaSudo = "sudo dmidecode -t 2 | grep Manufacturer";
  m.runner.onOutput(temp, "").onOutput(board, "").onOutput(viaSudo, "");
  m.runner.setInstalled("sensors", false).setInstalled("dmidecode", false);
  const auto host = m.host();
  const auto tick = [&] {
    const executil::MemoTick scope(&m.memo);
    EXPECT_EQ(runScriptTrimmed(host, std::nullopt, seconds(1), temp, "sensors"), "");
    EXPECT_EQ(runScriptKeptTrimmed(host, std::nullopt, seconds(1), board, "dmidecode"), "");
    EXPECT_EQ(runScript(host, std::nullopt, seconds(1), viaSudo, "dmidecode"), "");
  };
  for (int i = 0; i < 3; ++i) tick();
  // Asked once while the tools are missing; a script through sudo every time (sudo has a search
  // path of its own).
  EXPECT_EQ(m.runner.count(temp), 1u);
  EXPECT_EQ(m.runner.count(board), 1u);
  EXPECT_EQ(m.runner.count(viaSudo), 3u);

  // Installed: read at the next tick, and the tool's own answer is used (the fact is kept now).
  m.runner.onOutput(temp, "45.5").onOutput(board, "ASUSTeK\n");
  m.runner.setInstalled("sensors", true).setInstalled("dmidecode", true);
  {
    const executil::MemoTick scope(&m.memo);
    EXPECT_EQ(runScriptTrimmed(host, std::nullopt, seconds(1), temp, "sensors"), "45.5");
    EXPECT_EQ(runScriptKeptTrimmed(host, std::nullopt, seconds(1), board, "dmidecode"), "ASUSTeK");
  }
  // Removed again: asked anew, never the answer from before it was installed.
  m.runner.onOutput(temp, "");
  m.runner.setInstalled("sensors", false);
  for (int i = 0; i < 2; ++i) {
    const executil::MemoTick scope(&m.memo);
    EXPECT_EQ(runScriptTrimmed(host, std::nullopt, seconds(1), temp, "sensors"), "");
  }
  EXPECT_EQ(m.runner.count(temp), 3u);

  // A runner that cannot tell (a login shell per script) runs the script every time.
  MemoHost unsure;
  unsure.runner.onOutput(temp, "");
  for (int i = 0; i < 2; ++i) {
    const executil::MemoTick scope(&unsure.memo);
    runScript(unsure.host(), std::nullopt, seconds(1), temp, "sensors");
  }
  EXPECT_EQ(unsure.runner.count(temp), 2u);
}

TEST(RunScript, PerScriptSwitchSharesAndKeepsNothing) {
  MemoHost m;
  m.runner.onOutput("lscpu", "AMD Ryzen 9\n");
  ::setenv("KOLV_LOGIN_SHELL_PER_SCRIPT", "1", 1);
  {
    const executil::MemoTick scope(&m.memo);
    runScript(m.host(), std::nullopt, seconds(1), "lscpu");
    runScriptKept(m.host(), std::nullopt, seconds(1), "lscpu");
    runScriptKept(m.host(), std::nullopt, seconds(1), "lscpu");
  }
  EXPECT_EQ(asRoot("sudo dmidecode -t 2"), "sudo dmidecode -t 2");
  ::unsetenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
  EXPECT_EQ(m.runner.count("lscpu"), 3u);
}

TEST(AsRoot, SudoDroppedOnlyForRoot) {
  struct Case {
    const char* script;
    const char* root;
  };
  for (const auto& c : {
           Case{"sudo dmidecode -t 2 | grep Manufacturer | cut -d: -f2",
                "dmidecode -t 2 | grep Manufacturer | cut -d: -f2"},
           Case{"timeout 1.5 sudo -n dmidecode -t 4 2>/dev/null || timeout 1.5 dmidecode -t 4",
                "timeout 1.5 dmidecode -t 4 2>/dev/null || timeout 1.5 dmidecode -t 4"},
           Case{"timeout 4 sudo -n ", "timeout 4 "},
           Case{"free -h", "free -h"},
       }) {
    EXPECT_EQ(asRoot(c.script, true), c.root);
    EXPECT_EQ(asRoot(c.script, false), c.script);
  }
}

}  // namespace
}  // namespace kolv::collect
