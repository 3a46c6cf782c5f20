#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collect/gpu.h"
#include "collect/gpu_amd_detail.h"
#include "support/fakes.h"
#include "support/fixture_tree.h"
#include "support/scripted_runner.h"
#include "util/file.h"

using namespace kolv;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;

namespace {

const std::string kFixtures = std::string(KOLV_FIXTURES_DIR) + "/amdgpu/";

// A host root holding the named sysfs samples, and optionally the sample /proc and pci.ids.
void buildRig(const TempDir& root, std::initializer_list<const char*> sysfs, bool withProc,
              bool withPCIIds) {
  for (const char* f : sysfs) {
    ASSERT_TRUE(kolv::testing::buildFixtureTree(kFixtures + f, root.at("/sys"))) << f;
  }
  if (withProc)
    ASSERT_TRUE(kolv::testing::buildFixtureTree(kFixtures + "proc.txt", root.at("/proc")));
  if (withPCIIds) {
    std::ifstream in(kFixtures + "pci.ids");
    std::stringstream db;
    db << in.rdbuf();
    root.write("/usr/share/hwdata/pci.ids", db.str());
  }
}

std::optional<std::string> lookup(const std::string& db, uint16_t vendor, uint16_t device,
                                  std::optional<uint16_t> sv = std::nullopt,
                                  std::optional<uint16_t> sd = std::nullopt) {
  std::istringstream in(db);
  return collect::pciIdsName(in, vendor, device, sv, sd);
}

TEST(AMDGPU, PCIIdsLookup) {
  const std::string db =
      "# comment\n"
      "0fff  Other\n"
      "\t73bf  Not AMD's device\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t6798  Tahiti XT\n"
      "\t\t1002 0b00  Radeon HD 7970\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\r\n"
      "\t\n"  // a stray tab, as a hand-edited file may hold
      "\t\t1002 0e3a  Radeon RX 6900 XT\n"
      "\t\t1da2 e438  Radeon RX 6800 XT Nitro+\n"
      "\t7480  \n"
      "1003  ULSI Systems\n"
      "\t7481  After AMD\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n";
  struct Case {
    uint16_t vendor, device;
    std::optional<uint16_t> sv, sd;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {0x1002, 0x73bf, 0x1da2, 0xe438, "Radeon RX 6800 XT Nitro+"},
      // Without subsystem ids, or with ones not listed, the device line names the card.
      {0x1002, 0x73bf, std::nullopt, std::nullopt, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {0x1002, 0x73bf, 0x1da2, 0x0001, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      // A subsystem of an earlier device does not name this one.
      {0x1002, 0x73bf, 0x1002, 0x0b00, "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {0x1002, 0x6798, 0x1002, 0x0e3a, "Tahiti XT"},
      // A device id listed under another vendor only, a device line without a name.
      {0x1002, 0x7481, std::nullopt, std::nullopt, std::nullopt},
      {0x1002, 0x7480, std::nullopt, std::nullopt, std::nullopt},
      {0x10de, 0x2206, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup(db, c.vendor, c.device, c.sv, c.sd), c.want) << std::hex << c.device;
  }
}

TEST(AMDGPU, SysfsAndProcValues) {
  EXPECT_EQ(collect::parsePCIId("0x1002\n"), 0x1002);
  EXPECT_EQ(collect::parsePCIId("0X73BF"), 0x73bf);
  for (const char* bad : {"1002", "0x", "0x12345", "0x10g2", "", "0x-1"}) {
    EXPECT_FALSE(collect::parsePCIId(bad)) << bad;
  }
  EXPECT_EQ(collect::parseBusyPercent("0\n"), 0.0);  // an idle card is a reading, not "no data"
  EXPECT_EQ(collect::parseBusyPercent("100"), 100.0);
  for (const char* bad : {"101", "-1", "", "5%", "nan"})
    EXPECT_FALSE(collect::parseBusyPercent(bad));

  EXPECT_EQ(collect::fanPercent("0\n", std::nullopt), 0.0);  // a stopped fan
  EXPECT_EQ(collect::fanPercent("51", std::nullopt), 20.0);  // 255 when pwm1_max is absent
  EXPECT_EQ(collect::fanPercent("50", "100"), 50.0);
  EXPECT_FALSE(collect::fanPercent("256", std::nullopt));
  EXPECT_FALSE(collect::fanPercent("10", "0"));
  EXPECT_FALSE(collect::fanPercent("x", "255"));

  // The command name may hold blanks and parentheses; fields are counted after the last ")".
  EXPECT_EQ(collect::parseProcStartTicks(
                "7 (a) b) S 1 7 7 0 -1 4194560 100 0 0 0 50 20 0 0 20 0 9 0 123456 100000 200"),
            123456u);
  EXPECT_FALSE(collect::parseProcStartTicks("7 (a) S 1 7 7"));
  EXPECT_FALSE(collect::parseProcStartTicks("no parenthesis"));
  EXPECT_EQ(collect::parseUptimeSeconds("5000.50 9000.00\n"), 5000.5);
  EXPECT_FALSE(collect::parseUptimeSeconds(""));
  EXPECT_EQ(collect::programOfCmdline(std::string("/opt/m\0--x\0", 10)), "/opt/m");
}

TEST(AMDGPU, CardsOfBothGenerationsInBusOrder) {
  TempDir root;
  buildRig(root, {"sysfs-rx6800xt.txt", "sysfs-rx7600-power1-input.txt", "sysfs-other-cards.txt"},
           true, true);
  const auto cards = collect::findAMDCards(executil::Host{nullptr, root.path()});
  ASSERT_EQ(cards.size(), 2u);  // no connector, render node, NVIDIA or radeon card
  EXPECT_EQ(cards[0].busAddress, "0000:03:00.0");
  EXPECT_EQ(cards[0].nodes, (std::vector<std::string>{"/dev/dri/card1", "/dev/dri/renderD129"}));

  const auto gpus = collect::amdGPUs(executil::Host{nullptr, root.path()});
  ASSERT_EQ(gpus.size(), 2u);
  // card1 sits on bus 03 and comes first; no subsystem line for it, so the device line names it.
  const auto& rx7600 = gpus[0];
  EXPECT_EQ(rx7600.name, "Navi 33 [Radeon RX 7600/7600 XT/7600M XT/7600S/7700S / PRO W7600]");
  EXPECT_EQ(rx7600.loadPct, 100.0);
  EXPECT_EQ(rx7600.tempC, 66.0);
  EXPECT_EQ(rx7600.powerW, 98.0);  // power1_input when there is no power1_average
  EXPECT_FALSE(rx7600.fanPct);     // passively cooled
  EXPECT_EQ(rx7600.processName, "");
  EXPECT_FALSE(rx7600.processUpSec);

  const auto& rx6800 = gpus[1];
  EXPECT_EQ(rx6800.name, "Radeon RX 6800 XT Nitro+");
  EXPECT_EQ(rx6800.loadPct, 99.0);
  EXPECT_EQ(rx6800.tempC, 58.0);
  EXPECT_EQ(rx6800.powerW, 141.0);
  EXPECT_DOUBLE_EQ(*rx6800.fanPct, 117.0 * 100 / 255);
  // The desktop server (pid 900) holds the card first, the miner (4242) before pid 10000.
  EXPECT_EQ(rx6800.processName, "/opt/miners/lolMiner");
  EXPECT_EQ(rx6800.processUpSec,
            3500);  // uptime 5000.5 s, started 150000 ticks (of 100) after boot

  for (const auto& g : gpus) {
    EXPECT_EQ(g.driver, "6.1.0-18-amd64");  // the kernel's, with no packaged amdgpu module
    EXPECT_EQ(g.cuda, "");
    EXPECT_EQ(g.hashrate, "");
  }
  root.write("/sys/module/amdgpu/version", "6.3.6\n");
  EXPECT_EQ(collect::amdDriverVersion(executil::Host{nullptr, root.path()}), "6.3.6");
}

TEST(AMDGPU, MissingAndImplausibleFilesLeaveFieldsAbsent) {
  TempDir root;
  buildRig(root, {"sysfs-rx6800xt.txt", "sysfs-vanished.txt"}, false, false);
  const std::string dev =
      "/sys/devices/pci0000:00/0000:00:03.1/0000:0b:00.0/0000:0c:00.0/0000:0d:00.0";
  root.write(dev + "/hwmon/hwmon4/temp1_input", "160000\n");       // 160 °C
  root.write(dev + "/hwmon/hwmon4/power1_average", "0\n");         // no average yet: power1_input
  root.write(dev + "/hwmon/hwmon4/power1_input", "2000000000\n");  // 2000 W
  root.write(dev + "/gpu_busy_percent", "");
  root.write(dev + "/hwmon/hwmon4/pwm1_max", "0\n");
  root.write(dev + "/product_name", "AMD Radeon RX 6800 XT\n");

  const auto gpus = collect::amdGPUs(executil::Host{nullptr, root.path()});
  ASSERT_EQ(gpus.size(), 2u);
  // Without pci.ids the card's own product name serves.
  EXPECT_EQ(gpus[0].name, "AMD Radeon RX 6800 XT");
  EXPECT_FALSE(gpus[0].loadPct || gpus[0].tempC || gpus[0].powerW || gpus[0].fanPct);
  // The card that fell off the bus still has a record, named by its device id.
  EXPECT_EQ(gpus[1].name, "AMD GPU 0x73a5");
  EXPECT_FALSE(gpus[1].loadPct || gpus[1].tempC || gpus[1].powerW || gpus[1].fanPct);
  EXPECT_EQ(gpus[1].processName, "");
  // Only the card whose files vanished counts as lost; empty or implausible readings do not.
  EXPECT_FALSE(gpus[0].lost);
  EXPECT_TRUE(gpus[1].lost);

  // A card may draw more than a CPU package: 1200 W is still a reading.
  root.write(dev + "/hwmon/hwmon4/power1_average", "1200000000\n");
  EXPECT_EQ(collect::amdGPUs(executil::Host{nullptr, root.path()})[0].powerW, 1200.0);
}

TEST(GPUs, AMDCardsFollowNvidiaAndShareTheHashrateTable) {
  constexpr const char* kNames = "LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader";
  const std::string journal =
      util::readFile(std::string(KOLV_FIXTURES_DIR) + "/miner/journal-gpu-miner-status-extra.txt")
          .value_or("");
  ASSERT_FALSE(journal.empty());
  TempDir root;
  buildRig(root, {"sysfs-rx6800xt.txt", "sysfs-rx7600-power1-input.txt"}, true, true);
  for (bool nvidia : {false, true}) {
    SCOPED_TRACE(nvidia ? "mixed rig" : "AMD-only rig");
    ScriptedRunner runner;
    if (nvidia) runner.onOutput(kNames, "NVIDIA GeForce RTX 3080\n");
    runner.onOutput("systemctl is-active -- 'alpha-miner'.service 2>/dev/null", "active\n");
    runner.onOutput("journalctl -u 'alpha-miner'.service -n 400 --no-pager 2>/dev/null", journal);
    const auto gpus = collect::GPUs(runner.host(root.path()), std::nullopt);
    std::vector<std::string> names, rates;
    for (const auto& g : gpus) {
      names.push_back(g.name);
      rates.push_back(g.hashrate);
    }
    // The journal holds gpu=0 and gpu=1 (and gpu=7); index i goes to record i whatever its vendor.
    if (nvidia) {
      EXPECT_EQ(names[0], "NVIDIA GeForce RTX 3080");
      EXPECT_EQ(rates, (std::vector<std::string>{"1.711 TH/s", "1.455 TH/s", ""}));
    } else {
      EXPECT_EQ(rates, (std::vector<std::string>{"1.711 TH/s", "1.455 TH/s"}));
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "Radeon RX 6800 XT Nitro+");
  }
}

}  // namespace
