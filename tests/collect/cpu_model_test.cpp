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

TEST(CleanupName, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core Processor"},
      // A doubled name collapses to one copy joined by single blanks.
      {"AMD Ryzen 7 5800X 8-Core Processor AMD Ryzen 7 5800X 8-Core Processor",
       "AMD Ryzen 7 5800X 8-Core Processor"},
      {"Xeon  E5   Xeon E5", "Xeon E5"},
      // Odd word counts and differing halves keep their own spacing.
      {"Intel  Core  i7", "Intel  Core  i7"},
      {"Intel  Core i5  Intel Core i7", "Intel  Core i5  Intel Core i7"},
      // "Unknown CPU" after the first character cuts the name; at the start it stays whole.
      {"Intel(R) Xeon(R) CPU Unknown CPU @ 2.30GHz", "Intel(R) Xeon(R) CPU"},
      {"Unknown CPU @ 2.30GHz", "Unknown CPU @ 2.30GHz"},
      // Architecture names alone or followed by a blank are not models; a longer word is.
      {"x86_64", ""},
      {"AARCH64", ""},
      {"aarch64 rev 1 (v8l)", ""},
      {"armv7 Processor rev 4 (v7l)", ""},
      {"x86_64-based", "x86_64-based"},
      // Virtual machines anywhere in the text.
      {"QEMU Virtual CPU version 2.5+", ""},
      {"Common KVM processor", ""},
      {"pc-q35-7.2", ""},
      {"pc-i440fx-6.2", ""},
      {"VMware Processor", ""},
      {"Xen HVM domU", ""},
      {"HyperV CPU", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanupName(c.in), c.want) << c.in;
}

TEST(CPUModel, AsksSourcesInOrderUntilOneGivesAName) {
  ScriptedRunner runner;
  // lscpu is left unscripted, so it fails; /proc/cpuinfo names only the architecture.
  runner.onOutput(scripts::kCpuinfo, "x86_64")
      .onOutput(scripts::kDmiProcessor,
                "AMD Ryzen 5 3600 6-Core Processor AMD Ryzen 5 3600 6-Core Processor\n");
  const executil::Deadline deadline = executil::Clock::now() + std::chrono::seconds(15);
  EXPECT_EQ(CPUModel(runner.host(), deadline), "AMD Ryzen 5 3600 6-Core Processor");

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> wantKeys = {scripts::kLscpu, scripts::kCpuinfo,
                                             scripts::kDmiProcessor};
  const std::vector<milliseconds> wantTimeouts = {milliseconds(2000), milliseconds(1000),
                                                  milliseconds(1500)};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].key(), wantKeys[i]);
    EXPECT_EQ(calls[i].name, "bash");
    EXPECT_EQ(calls[i].args.at(0), "-lc");
    EXPECT_EQ(calls[i].timeout, wantTimeouts[i]);
    EXPECT_EQ(calls[i].deadline, deadline);
  }
}

TEST(CPUModel, VirtualMachineEverywhereIsNA) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kLscpu, "QEMU Virtual CPU version 2.5+\n")
      .onOutput(scripts::kCpuinfo, "Common KVM processor")
      .onOutput(scripts::kDmiProcessor, "pc-q35-7.2\n")
      .onOutput(scripts::kDmi4, "pc-i440fx-6.2\n");
  EXPECT_EQ(CPUModel(runner.host(), std::nullopt), "N/A");
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kLscpu, scripts::kCpuinfo,
                                                     scripts::kDmiProcessor, scripts::kDmi4}));
}

TEST(CPUModel, FirstSourceWins) {
  ScriptedRunner runner;
  runner.onOutput(scripts::kLscpu, "  Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz\n");
  EXPECT_EQ(CPUModel(runner.host(), std::nullopt), "Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz");
  EXPECT_EQ(runner.keys(), std::vector<std::string>{scripts::kLscpu});
}

}  // namespace
}  // namespace kolv::collect
