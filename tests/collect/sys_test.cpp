#include "collect/sys.h"
#include "collect/sys_detail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "executil/run.h"
#include "support/scripted_runner.h"

using namespace kolv;
using kolv::testing::ScriptedRunner;

namespace {

constexpr const char* kUptime = R"(awk '{printf "%.0f",$1}' /proc/uptime)";
constexpr const char* kDiskModel = "lsblk -sPo MODEL $(df / | awk 'NR==2 {print $1}')";
constexpr const char* kDiskSizes = R"(df -h / | awk 'NR==2 {print $2" "$3" "$4}')";

TEST(FormatUptime, SecondsOrNA) {
  EXPECT_EQ(collect::formatUptime("76"), "76s");
  EXPECT_EQ(collect::formatUptime(" 90\n"), "90s");
  EXPECT_EQ(collect::formatUptime(""), "N/A");
  EXPECT_EQ(collect::formatUptime(" \n"), "N/A");
}

TEST(Network, RunsFourScriptsInOrderAndTrims) {
  ::setenv("KOLV_EXTERNAL_IP_HOST", "ip.example';touch /tmp/x'", 1);
  ScriptedRunner runner;
  runner.onOutput("hostname -I | awk '{print $1}'", "192.168.1.20\n")
      .onOutput(
          "ip link show $(ip route | grep default | awk '{print $5}') | awk '/ether/ {print $2}'",
          "aa:bb:cc:dd:ee:ff\n")
      .onOutput(kUptime, "76");
  const auto n = collect::Network(runner.host(), std::nullopt);
  ::unsetenv("KOLV_EXTERNAL_IP_HOST");
  EXPECT_EQ(n.localIP, "192.168.1.20");
  EXPECT_EQ(n.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(n.externalIP, "");  // the lookup failed
  EXPECT_EQ(n.uptime, "76s");
  const auto keys = runner.keys();
  ASSERT_EQ(keys.size(), 4u);
  // The configured host reaches curl as one quoted word, whatever it holds.
  EXPECT_EQ(keys[2], R"(curl -s --max-time 1 'ip.example'\'';touch /tmp/x'\''')");
  EXPECT_EQ(keys[3], kUptime);
}

TEST(Network, EmptyUptimeIsNA) {
  ScriptedRunner runner;
  EXPECT_EQ(collect::Network(runner.host(), std::nullopt).uptime, "N/A");
}

TEST(SSDInfo, ShortDfLineKeepsModelOnly) {
  ScriptedRunner runner;
  runner.onOutput(kDiskModel, "MODEL=\"Samsung SSD 980 1TB\"\n")
      .onOutput(kDiskSizes, "916G 120G\n");
  const auto s = collect::SSDInfo(runner.host(), std::nullopt);
  EXPECT_EQ(s.model, "Samsung SSD 980 1TB");
  EXPECT_EQ(s.total, "");
  EXPECT_EQ(s.used, "");
  EXPECT_EQ(s.free, "");

  ScriptedRunner full;
  full.onOutput(kDiskSizes, "916G 120G 750G\n");
  const auto f = collect::SSDInfo(full.host(), std::nullopt);
  EXPECT_EQ(f.model, "");
  EXPECT_EQ(f.total, "916G");
  EXPECT_EQ(f.used, "120G");
  EXPECT_EQ(f.free, "750G");
}

// The disk-model script run by a real bash over captured df and lsblk answers: the root device of
// each kind of rig, and lsblk answering only for the device df named.
TEST(SSDInfo, ModelOfTheDiskUnderTheRootDevice) {
  struct Case {
    const char* kind;
    const char* device;  // what df names, and so what lsblk must be asked about
    const char* want;
  };
  const Case cases[] = {
      {"nvme", "/dev/nvme0n1p2", "Samsung SSD 980 1TB"},
      {"sata", "/dev/sda2", "Samsung SSD 870 EVO 500GB"},
      {"virtio", "/dev/vda1", ""},  // virtio disks carry no model
      {"lvm", "/dev/mapper/ubuntu--vg-ubuntu--lv", "WDC WDS500G2B0A-00SM50"},
  };
  const std::string dir = KOLV_FIXTURES_DIR "/disk/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScriptedRunner runner;
    runner.otherwise([&](const kolv::testing::RunCall& call) {
      const std::string fakes = "df() { cat '" + dir + "df-" + c.kind +
                                ".txt'; }; "
                                "lsblk() { [ \"$*\" = '-sPo MODEL " +
                                c.device + "' ] || exit 32; cat '" + dir + "lsblk-" + c.kind +
                                ".txt'; }; ";
      return executil::Run(std::nullopt, std::chrono::seconds(20), "bash",
                           {"-c", fakes + call.key()});
    });
    EXPECT_EQ(collect::SSDInfo(runner.host(), std::nullopt).model, c.want);
  }
}

TEST(SSDInfo, LsblkPairs) {
  EXPECT_EQ(collect::modelFromLsblkPairs("MODEL=\"\"\nMODEL=\" KINGSTON SA400S37 \"\n"),
            "KINGSTON SA400S37");
  EXPECT_EQ(collect::modelFromLsblkPairs(R"(MODEL="Say \x22Hi\x22\x5c")"), R"(Say "Hi"\)");
  EXPECT_EQ(collect::modelFromLsblkPairs(R"(MODEL="cut \x2")"), R"(cut \x2)");
  EXPECT_EQ(collect::modelFromLsblkPairs("MODEL=\"\"\nMODEL=\"\"\n"), "");
  EXPECT_EQ(collect::modelFromLsblkPairs("lsblk: /dev/root: not a block device\n"), "");
  EXPECT_EQ(collect::modelFromLsblkPairs("MODEL=\"unterminated\n"), "");
}

TEST(Inventory, BoardAndMemoryScriptsAndTrim) {
  // An agent that already runs as root calls dmidecode itself.
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  ScriptedRunner runner;
  runner
      .onOutput(sudo + "dmidecode -t 2 | grep Manufacturer | cut -d: -f2",
                " ASUSTeK COMPUTER INC.\n")
      .onOutput(sudo + R"(dmidecode -t 2 | grep "Product Name" | cut -d: -f2)", " PRIME B450M-A\n")
      .onOutput("free -h | awk '/^Mem:/ {print $2}' | sed 's/Gi/GB/'", "31GB\n")
      .onOutput("free -h | awk '/^Mem:/ {print $3}' | sed 's/Gi/GB/'", "2.1GB\n");
  const auto b = collect::MotherBoard(runner.host(), std::nullopt);
  EXPECT_EQ(b.manufacturer, "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(b.model, "PRIME B450M-A");
  const auto r = collect::RAMInfo(runner.host(), std::nullopt);
  EXPECT_EQ(r.model, "");  // no memory device with both fields
  EXPECT_EQ(r.total, "31GB");
  EXPECT_EQ(r.used, "2.1GB");
  // The memory-model script starts with a line break, as the rig tooling has always sent it.
  EXPECT_EQ(runner.keys()[2].front(), '\n');
}

// On this machine the real tools run: records come back whole, whatever is missing.
TEST(InventoryLive, ReturnsWholeRecordsOnThisHost) {
  const auto& host = executil::realHost();
  const auto deadline = executil::Clock::now() + std::chrono::seconds(10);
  ::setenv("KOLV_EXTERNAL_IP_HOST", "127.0.0.1:9", 1);  // nothing listens: stays on loopback
  const auto n = collect::Network(host, deadline);
  ::unsetenv("KOLV_EXTERNAL_IP_HOST");
  EXPECT_EQ(n.externalIP, "");
  EXPECT_TRUE(n.uptime == "N/A" || n.uptime.back() == 's') << n.uptime;
  // Sizes depend on how fast a login shell starts here; the record must come back whole anyway.
  const auto s = collect::SSDInfo(host, deadline);
  EXPECT_TRUE(s.total.empty() == s.used.empty() && s.used.empty() == s.free.empty());
}

}  // namespace
