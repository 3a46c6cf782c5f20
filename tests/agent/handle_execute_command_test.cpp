#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/handlers.h"
#include "support/fakes.h"
#include "support/proc_probe.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// What the handler asks the runner for, for one params object.
TEST(ExecuteCommand, RunsOneWordDirectlyAndLongerLinesThroughBash) {
  struct Case {
    wire::json params;
    std::optional<std::string> name;  // nullopt: nothing may run
    std::vector<std::string> args;
    nanoseconds timeout{};
    std::string error;  // expected failure text, empty on success
  };
  const std::vector<Case> cases = {
      {{{"cmd", "uptime"}}, "uptime", {}, seconds(30), ""},
      {{{"cmd", "  uptime\t"}}, "uptime", {}, seconds(30), ""},
      {{{"cmd", "date>x"}}, "date>x", {}, seconds(30), ""},
      {{{"cmd", "uptime -p"}}, "bash", {"-c", "uptime -p"}, seconds(30), ""},
      {{{"cmd", " uptime  -p | cat "}}, "bash", {"-c", " uptime  -p | cat "}, seconds(30), ""},
      {{{"cmd", "uptime"}, {"timeout", "60"}}, "uptime", {}, seconds(30), ""},
      {{{"cmd", "uptime"}, {"timeout", 120}}, "uptime", {}, seconds(120), ""},
      {{{"cmd", "uptime"}, {"timeout", 2.9}}, "uptime", {}, seconds(2), ""},
      {{{"cmd", "uptime"}, {"timeout", 0.5}}, "uptime", {}, seconds(0), ""},
      {{{"cmd", "uptime"}, {"timeout", -3.7}}, "uptime", {}, seconds(-3), ""},
      {{{"cmd", "uptime"}, {"timeout", 1e300}}, "uptime", {}, nanoseconds::max(), ""},
      {{{"cmd", "   "}}, std::nullopt, {}, {}, "empty command"},
      {{{"cmd", "\n\u00a0"}}, std::nullopt, {}, {}, "empty command"},
      {{{"cmd", ""}}, std::nullopt, {}, {}, "cmd parameter required"},
      {{{"cmd", 7}}, std::nullopt, {}, {}, "cmd parameter required"},
      {{{"command", "uptime"}}, std::nullopt, {}, {}, "cmd parameter required"},
      {wire::json::object(), std::nullopt, {}, {}, "cmd parameter required"},
  };
  for (const auto& tc : cases) {
    ScriptedRunner runner;
    runner.otherwise([](const testing::RunCall&) {
      executil::RunResult r;
      r.output = "out\n";
      return r;
    });
    const auto res = handleExecuteCommand(tc.params, runner.host());
    const auto calls = runner.calls();
    if (!tc.name) {
      EXPECT_TRUE(calls.empty()) << tc.params;
      ASSERT_TRUE(res.error) << tc.params;
      EXPECT_EQ(*res.error, tc.error) << tc.params;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << tc.params;
    EXPECT_EQ(calls[0].name, *tc.name) << tc.params;
    EXPECT_EQ(calls[0].args, tc.args) << tc.params;
    EXPECT_EQ(calls[0].timeout, tc.timeout) << tc.params;
    EXPECT_FALSE(calls[0].deadline) << tc.params;
    ASSERT_FALSE(res.error) << tc.params;
    EXPECT_EQ(res.result, (wire::json{{"stdout", "out\n"}, {"stderr", ""}})) << tc.params;
  }
}

TEST(ExecuteCommand, RunnerErrorsPassThroughUnchanged) {
  ScriptedRunner runner;
  runner.onError("make it", "cc: fatal\n", executil::ErrorKind::kExec);
  const auto res = handleExecuteCommand({{"cmd", "make it"}}, runner.host());
  ASSERT_TRUE(res.error);
  EXPECT_EQ(*res.error, "cc: fatal\n");
}

// With the real runner, in a scratch working directory.
class ExecuteCommandReal : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(ExecuteCommandReal, ShellSyntaxInOneWordIsNotInterpreted) {
  const auto res = handleExecuteCommand({{"cmd", "date>x"}}, executil::realHost());
  ASSERT_TRUE(res.error);
  EXPECT_NE(res.error->find("date>x"), std::string::npos) << *res.error;
  EXPECT_FALSE(std::filesystem::exists(dir_.at("x")));
}

TEST_F(ExecuteCommandReal, OutcomesOfRealCommands) {
  struct Case {
    wire::json params;
    std::string stdoutText;  // on success
    std::string error;       // on failure
  };
  const std::vector<Case> cases = {
      {{{"cmd", "printf 'a\\nb\\n'"}}, "a\nb\n", ""},
      {{{"cmd", "echo lost; exit 1"}}, "", "exit status 1"},
      {{{"cmd", "echo why >&2; exit 3"}}, "", "why\n"},
      {{{"cmd", "touch marker"}, {"timeout", 0.5}}, "", "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    const auto res = handleExecuteCommand(tc.params, executil::realHost());
    if (tc.error.empty()) {
      ASSERT_FALSE(res.error) << tc.params << ": " << *res.error;
      EXPECT_EQ(res.result["stdout"], tc.stdoutText);
    } else {
      ASSERT_TRUE(res.error) << tc.params;
      EXPECT_EQ(*res.error, tc.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.at("marker")));
}

TEST_F(ExecuteCommandReal, BackgroundProgramLivesOnAfterTheAnswer) {
  // The loop outlives its bash; as this process's adopted child it can be found and ended.
  testing::SubreaperScope subreaper;
  ASSERT_TRUE(subreaper.ok());
  const auto start = std::chrono::steady_clock::now();
  const auto res = handleExecuteCommand(
      {{"cmd", "(while :; do echo tick; sleep 0.2; done) & echo started"}, {"timeout", 10}},
      executil::realHost());
  const auto answeredAfter = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.error) << *res.error;
  EXPECT_NE(res.result["stdout"].get<std::string>().find("started\n"), std::string::npos)
      << res.result;
  EXPECT_LT(answeredAfter, seconds(5)) << "the answer waited for the background loop";

  // Alive means still ticking: its subshell, or its sleep, is a child here two seconds later.
  const auto loopAlive = [] {
    for (const auto& p : testing::childrenOf(::getpid()))
      if (p.state != 'Z' && (p.comm == "bash" || p.comm == "sleep")) return true;
    return false;
  };
  std::this_thread::sleep_for(seconds(2));
  EXPECT_TRUE(loopAlive()) << "the background loop died after the answer";
  // A subshell killed between two sleeps leaves one sleep of at most 0.2 s behind.
  for (int i = 0; i < 3; ++i) testing::killAndReapChildren();
}

}  // namespace
}  // namespace kolv::agent
