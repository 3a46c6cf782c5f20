#include "collect/gpu.h"

#include <gtest/gtest.h>

#include "executil/script_memo.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/file.h"

using namespace kolv;
using kolv::testing::ScriptedRunner;

namespace {

constexpr const char* kNames = "LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader";
constexpr const char* kStats =
    "LC_ALL=C nvidia-smi --query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed "
    "--format=csv,noheader,nounits";
constexpr const char* kDriver = "nvidia-smi --query-gpu=driver_version --format=csv,noheader";
constexpr const char* kCUDA =
    R"(nvidia-smi | grep "CUDA Version" | sed -E 's/.*CUDA Version[: ]+([0-9.]+).*/\1/')";

std::string apps(int i) {
  return "LC_ALL=C nvidia-smi -i " + std::to_string(i) +
         " --query-compute-apps=process_name --format=csv,noheader";
}

// A host root without /sys: only the NVIDIA path answers, whatever cards this machine holds.
std::string noSysfs() {
  static const kolv::testing::TempDir root;
  return root.path();
}

std::string fixture(const std::string& name) {
  return util::readFile(std::string(KOLV_FIXTURES_DIR) + "/gpu/" + name).value_or("");
}

TEST(GPUs, NoDriverRunsNothingElse) {
  for (bool failing : {true, false}) {
    ScriptedRunner runner;
    if (failing) {
      runner.onError(kNames, "bash: nvidia-smi: command not found\n", executil::ErrorKind::kExec);
    } else {
      runner.onOutput(kNames, " \n");
    }
    EXPECT_TRUE(collect::GPUs(runner.host(noSysfs()), std::nullopt).empty());
    EXPECT_EQ(runner.keys(), std::vector<std::string>{kNames});
  }
}

TEST(GPUs, RecordsFromFixturesWithMarkersAndExtraStatsLine) {
  ScriptedRunner runner;
  runner.onOutput(kNames, fixture("query-name.txt"))
      .onOutput(kStats, fixture("query-stats.txt") + "12, 40, 60.5, 30\n")
      .onOutput(kDriver, fixture("query-driver.txt"))
      .onOutput(kCUDA, "12.2\n");
  const auto gpus = collect::GPUs(runner.host(noSysfs()), std::nullopt);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(gpus[2].name, "N/A");
  EXPECT_EQ(gpus[2].loadPct, 12.0);
  EXPECT_EQ(gpus[2].powerW, 60.5);
  // The passively cooled second card reports its fan as not available.
  EXPECT_TRUE(gpus[1].tempC.has_value());
  EXPECT_FALSE(gpus[1].fanPct.has_value());
  for (const auto& g : gpus) EXPECT_EQ(g.cuda, "12.2");
  EXPECT_EQ(gpus[0].driver, "535.129.03");
  EXPECT_EQ(gpus[2].driver, "");
  // Per-GPU compute query for each record, then the hashrate lookup; nothing else.
  const auto keys = runner.keys();
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(keys[4], apps(0));
  EXPECT_EQ(keys[5], apps(1));
  EXPECT_EQ(keys[6], apps(2));
}

TEST(GPUs, NotAvailablePowerAndShortLines) {
  ScriptedRunner runner;
  runner.onOutput(kNames, "A\nB\n").onOutput(kStats, "50, 61, [N/A], 40\n7, 8\n");
  const auto gpus = collect::GPUs(runner.host(noSysfs()), std::nullopt);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].loadPct, 50.0);
  EXPECT_EQ(gpus[0].tempC, 61.0);
  EXPECT_FALSE(gpus[0].powerW.has_value());
  EXPECT_EQ(gpus[0].fanPct, 40.0);
  EXPECT_FALSE(gpus[1].loadPct || gpus[1].tempC || gpus[1].powerW || gpus[1].fanPct);
}

TEST(GPUs, LostCardsAreMarked) {
  // nvidia-smi on a rig where card 1 fell off the bus: its lines say so instead of figures.
  ScriptedRunner runner;
  runner
      .onOutput(kNames,
                "A\nUnable to determine the device handle for GPU0000:02:00.0: Unknown Error\nC\n")
      .onOutput(kStats,
                "50, 61, 120, 40\n[GPU is lost], [GPU is lost], [GPU is lost], [GPU is lost]\n"
                "[GPU is lost], 50, 100, 30\n");
  const auto gpus = collect::GPUs(runner.host(noSysfs()), std::nullopt);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_FALSE(gpus[0].lost);
  EXPECT_TRUE(gpus[1].lost);
  EXPECT_TRUE(gpus[2].lost);
  EXPECT_FALSE(gpus[1].loadPct.has_value());
}

TEST(GPUs, ComputeProcessSkipsDesktopAndLooksUpBaseName) {
  ScriptedRunner runner;
  runner.onOutput(kNames, "A\nB\nC\n")
      .onOutput(apps(0), "/usr/lib/xorg/Xorg\n/usr/bin/gnome-shell\n")
      .onOutput(apps(1), "/usr/lib/xorg/Xorg\n/opt/miner/bin/minerd\n")
      .onOutput("pgrep -f -- 'minerd' | head -n1", "4242\n")
      .onOutput("ps -o etimes= -p 4242", "  3600\n")
      .onOutput(apps(2), "/opt/x/it's $(touch pwned) `id`\n");
  const auto gpus = collect::GPUs(runner.host(noSysfs()), std::nullopt);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].processName, "");
  EXPECT_FALSE(gpus[0].processUpSec.has_value());
  EXPECT_EQ(gpus[1].processName, "/opt/miner/bin/minerd");
  EXPECT_EQ(gpus[1].processUpSec, 3600);
  EXPECT_EQ(gpus[2].processName, "/opt/x/it's $(touch pwned) `id`");
  EXPECT_FALSE(gpus[2].processUpSec.has_value());
  // The hostile name reaches pgrep as one literal word.
  EXPECT_EQ(runner.count(R"(pgrep -f -- 'it'\''s $(touch pwned) `id`' | head -n1)"), 1u);
}

}  // namespace

namespace {

// Kept GPU facts: read once, and again at once when the cards are no longer the ones named.
TEST(GPUs, NamesDriverAndCUDAKeptUntilTheCardsChange) {
  kolv::testing::TempDir root;
  root.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "");
  root.write("proc/driver/nvidia/gpus/0000:02:00.0/information", "");
  ScriptedRunner runner;
  const std::string twoStats = fixture("query-stats.txt");
  runner.onOutput(kNames, fixture("query-name.txt"))
      .onOutput(kStats, twoStats)
      .onOutput(kDriver, fixture("query-driver.txt"))
      .onOutput(kCUDA, "12.2\n");
  executil::ScriptMemo memo;
  executil::Host host = runner.host(root.path());
  host.memo = &memo;
  const auto tick = [&] {
    const executil::MemoTick scope(&memo);
    return collect::GPUs(host, std::nullopt);
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tick().size(), 2u);
  EXPECT_EQ(runner.count(kNames), 1u);
  EXPECT_EQ(runner.count(kDriver), 1u);
  EXPECT_EQ(runner.count(kCUDA), 1u);
  EXPECT_EQ(runner.count(kStats), 3u);  // figures are read every tick

  // Another bus address: names, driver and CUDA read again in that tick, then kept again.
  std::filesystem::rename(root.at("proc/driver/nvidia/gpus/0000:02:00.0"),
                          root.at("proc/driver/nvidia/gpus/0000:03:00.0"));
  tick();
  tick();
  EXPECT_EQ(runner.count(kNames), 2u);
  EXPECT_EQ(runner.count(kDriver), 2u);
  EXPECT_EQ(runner.count(kCUDA), 2u);

  // The statistics list a third card: the names are read again at once.
  runner.onOutput(kNames, fixture("query-name.txt") + "NVIDIA GeForce RTX 4090\n")
      .onOutput(kStats, twoStats + "12, 40, 60.5, 30\n");
  const auto three = tick();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(runner.count(kNames), 3u);
  tick();
  EXPECT_EQ(runner.count(kNames), 3u);
}

// A failed or empty answer is never kept: the next tick asks again.
TEST(GPUs, FailedNamesAreNotKept) {
  ScriptedRunner runner;
  runner.onError(kNames, "NVIDIA-SMI has failed\n", executil::ErrorKind::kExec);
  executil::ScriptMemo memo;
  executil::Host host = runner.host(noSysfs());
  host.memo = &memo;
  for (int i = 0; i < 2; ++i) {
    const executil::MemoTick scope(&memo);
    EXPECT_TRUE(collect::GPUs(host, std::nullopt).empty());
  }
  EXPECT_EQ(runner.count(kNames), 2u);
}

}  // namespace
