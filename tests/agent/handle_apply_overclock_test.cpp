#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/handlers.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

using kolv::testing::ScriptedRunner;
using namespace std::chrono_literals;

const std::string kPersist = "sudo nvidia-smi -pm 1";

TEST(ApplyOverclock, CommandLines) {
  struct Case {
    const char* name;
    wire::json params;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty params", wire::json::object(), {kPersist}},
      {"power limit without index addresses GPU 0",
       {{"powerLimit", 250}},
       {kPersist, "sudo nvidia-smi -i 0 -pl 250"}},
      {"power limit with index -1 addresses every GPU",
       {{"powerLimit", 250}, {"gpuIndex", -1}},
       {kPersist, "sudo nvidia-smi -pl 250"}},
      {"offsets on GPU 2",
       {{"coreOffset", -200}, {"memOffset", 1000}, {"gpuIndex", 2}},
       {kPersist, "sudo nvidia-settings -a [gpu:2]/GPUGraphicsClockOffset[3]=-200",
        "sudo nvidia-settings -a [gpu:2]/GPUMemoryTransferRateOffset[3]=1000"}},
      {"a zero offset adds nothing, 0.3 adds a command printing 0",
       {{"coreOffset", 0}, {"memOffset", 0.3}},
       {kPersist, "sudo nvidia-settings -a [gpu:0]/GPUMemoryTransferRateOffset[3]=0"}},
      {"fan 70 on GPU 1 addresses fan 1, index truncated",
       {{"fanSpeed", 70}, {"gpuIndex", 1.9}},
       {kPersist,
        "sudo nvidia-settings -a [gpu:1]/GPUFanControlState=1 -a [fan:1]/GPUTargetFanSpeed=70"}},
      {"without an index the settings go to GPU 0 and fan 0",
       {{"fanSpeed", 55}, {"coreOffset", 100}, {"gpuIndex", -2}},
       {kPersist, "sudo nvidia-settings -a [gpu:0]/GPUGraphicsClockOffset[3]=100",
        "sudo nvidia-settings -a [gpu:0]/GPUFanControlState=1 -a [fan:0]/GPUTargetFanSpeed=55"}},
      {"halves go to the even neighbour",
       {{"powerLimit", 250.5}, {"fanSpeed", 251.5}},
       {kPersist, "sudo nvidia-smi -i 0 -pl 250",
        "sudo nvidia-settings -a [gpu:0]/GPUFanControlState=1 -a [fan:0]/GPUTargetFanSpeed=252"}},
      {"numbers sent as text count as 0",
       {{"powerLimit", "250"}, {"fanSpeed", true}, {"coreOffset", nullptr}},
       {kPersist}},
      {"clocks are only echoed", {{"coreClock", 1500}, {"memClock", 7000}}, {kPersist}},
      {"negative power and fan add nothing", {{"powerLimit", -5}, {"fanSpeed", -1}}, {kPersist}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.otherwise([](const testing::RunCall& call) {
      executil::RunResult r;
      r.output = "[" + call.key().substr(5, 12) + "]";
      return r;
    });
    const auto res = handleApplyOverclock(c.params, runner.host());
    ASSERT_FALSE(res.error) << *res.error;
    EXPECT_EQ(runner.keys(), c.lines);
    std::string stdoutText;
    for (const auto& call : runner.calls()) {
      EXPECT_EQ(call.name, "bash");
      EXPECT_EQ(call.args.at(0), "-c");
      EXPECT_EQ(call.timeout, 30s);
      EXPECT_EQ(call.deadline, std::nullopt);
      stdoutText += "[" + call.key().substr(5, 12) + "]";
    }
    EXPECT_EQ(res.result["stdout"], stdoutText);
    EXPECT_EQ(res.result["stderr"], "");
  }
}

TEST(ApplyOverclock, SettingsEchoTheNumbersAsRead) {
  ScriptedRunner runner;
  runner.otherwise([](const testing::RunCall&) { return executil::RunResult{}; });
  auto res = handleApplyOverclock(wire::json::object(), runner.host());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(
      res.result["settings"].dump(),
      R"({"coreClock":0,"coreOffset":0,"fanSpeed":0,"gpuIndex":0,"memClock":0,"memOffset":0,"powerLimit":0})");
  res = handleApplyOverclock(
      {{"coreClock", 1500}, {"powerLimit", "250"}, {"memOffset", 0.3}, {"gpuIndex", -1}},
      runner.host());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(
      res.result["settings"].dump(),
      R"({"coreClock":1500,"coreOffset":0,"fanSpeed":0,"gpuIndex":-1,"memClock":0,"memOffset":0.3,"powerLimit":0})");
}

TEST(ApplyOverclock, EveryCommandRunsAndEveryFailureIsListed) {
  const std::string power = "sudo nvidia-smi -i 0 -pl 200";
  const std::string fan =
      "sudo nvidia-settings -a [gpu:0]/GPUFanControlState=1 -a [fan:0]/GPUTargetFanSpeed=60";
  {
    SCOPED_TRACE("persistence fails alone");
    ScriptedRunner runner;
    runner.onError(kPersist, "exit status 9");
    runner.onOutput(power, "ok\n");
    runner.onOutput(fan, "ok\n");
    const auto res = handleApplyOverclock({{"powerLimit", 200}, {"fanSpeed", 60}}, runner.host());
    EXPECT_EQ(runner.keys(), (std::vector<std::string>{kPersist, power, fan}));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(*res.error, "overclock application errors: " + kPersist + ": exit status 9\n");
  }
  {
    SCOPED_TRACE("two failures in run order");
    ScriptedRunner runner;
    runner.onOutput(kPersist, "");
    runner.onError(power, "Unable to set power limit\n", executil::ErrorKind::kExec);
    runner.onError(fan, executil::kDeadlineExceeded, executil::ErrorKind::kDeadline);
    const auto res = handleApplyOverclock({{"powerLimit", 200}, {"fanSpeed", 60}}, runner.host());
    ASSERT_TRUE(res.error);
    EXPECT_EQ(*res.error, "overclock application errors: " + power +
                              ": Unable to set power limit\n\n" + fan +
                              ": context deadline exceeded\n");
  }
}

}  // namespace
}  // namespace kolv::agent
