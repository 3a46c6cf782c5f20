// The CPU readers on this machine with the real runner and the real /sys: shapes, not values (the
// build machines are virtual, without sensors or turbostat).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "collect/cpu.h"
#include "support/fakes.h"

namespace kolv::collect {
namespace {

class CPUHostTest : public ::testing::Test {
 protected:
  // root's login profile makes every `bash -lc` slow enough to miss the /proc/stat deadline.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  static executil::Deadline tick() { return executil::Clock::now() + std::chrono::seconds(15); }

 private:
  kolv::testing::TempDir home_;
  std::optional<std::string> savedHome_;
};

TEST_F(CPUHostTest, EveryReaderGivesAUsableShape) {
  const executil::Host& host = executil::realHost();

  const std::string model = CPUModel(host, tick());
  EXPECT_FALSE(model.empty());
  EXPECT_EQ(model.find('\n'), std::string::npos) << model;

  // A sample's run has 0.2 s; on a build machine loaded enough to miss it, the load is rightly
  // absent, so a few tries are allowed before calling it a fault.
  std::optional<double> load;
  for (int i = 0; i < 5 && !load; ++i) load = CPULoad(host, tick());
  ASSERT_TRUE(load) << "two /proc/stat samples should give a figure";
  EXPECT_TRUE(std::isfinite(*load));

  // Missing sources are absent, never a crash or an implausible figure.
  if (const auto temp = CPUTemp(host, tick())) {
    EXPECT_GT(*temp, 0);
    EXPECT_LT(*temp, 200);
  }
  if (const auto power = CPUPower(host, tick())) {
    EXPECT_GT(*power, 0);
    EXPECT_LT(*power, 1000);
  }

  const auto top = TopCPUProcess(host, tick());
  ASSERT_TRUE(top) << "ps always ranks something";
  EXPECT_FALSE(top->name.empty());
  ASSERT_TRUE(top->cpuPct);
  EXPECT_GE(*top->cpuPct, 0);
  if (top->uptimeSec) {
    EXPECT_GE(*top->uptimeSec, 0);
  }
}

TEST_F(CPUHostTest, PassedCallerDeadlineRunsNothingAndStillAnswers) {
  const executil::Host& host = executil::realHost();
  const executil::Deadline past = executil::Clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(CPUModel(host, past).empty());
  EXPECT_FALSE(CPULoad(host, past));
  EXPECT_FALSE(TopCPUProcess(host, past));
  CPUPower(host, past);  // RAPL's pause must not outlast the deadline either
}

}  // namespace
}  // namespace kolv::collect
