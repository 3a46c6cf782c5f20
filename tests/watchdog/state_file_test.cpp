#include "watchdog/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fakes.h"
#include "util/file.h"
#include "watchdog/network.h"

using namespace kolv;
using namespace kolv::watchdog;
using namespace std::chrono_literals;

namespace {

// The reboot interval is measured so that no setting of the wall clock can shorten it: within one
// boot by the uptimes alone, across a reboot by at least this boot's uptime.
TEST(RebootRecord, TimeSinceTheLastRebootIgnoresWallClockJumps) {
  const ClockReading rec{1'700'000'000, 5000, "boot-a"};
  struct Case {
    const char* name;
    ClockReading now;
    std::chrono::seconds want;
  };
  const std::vector<Case> cases = {
      {"same boot", {1'700'000'060, 5060, "boot-a"}, 60s},
      {"same boot, wall clock set back a day", {1'699'913'660, 5060, "boot-a"}, 60s},
      {"same boot, wall clock set a day ahead", {1'700'086'460, 5060, "boot-a"}, 60s},
      {"after the reboot", {1'700'000'200, 120, "boot-b"}, 200s},
      {"after the reboot, wall clock behind (no RTC)", {1'000'000'000, 120, "boot-b"}, 120s},
      {"record without boot id", {1'700'000'030, 10, ""}, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(sinceReboot(rec, c.now), c.want) << c.name;
}

TEST(RebootRecord, SavedLoadedAndBrokenFiles) {
  kolv::testing::TempDir root;
  const executil::Host host{nullptr, root.path()};
  root.mkdir("/var/lib");
  std::string problem;
  EXPECT_FALSE(loadRebootRecord(host, &problem));
  EXPECT_EQ(problem, "");  // no file: no reboot yet, nothing to say

  const ClockReading at{1'700'000'000, 1234.5, "6a1f"};
  ASSERT_TRUE(saveRebootRecord(host, at, &problem)) << problem;
  struct stat st {};
  ASSERT_EQ(::stat(root.at("/var/lib/kolv-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto back = loadRebootRecord(host, &problem);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->wallUnix, at.wallUnix);
  EXPECT_EQ(back->uptime, at.uptime);
  EXPECT_EQ(back->bootId, at.bootId);

  for (const char* broken : {"", "{", "[]", R"({"lastRebootUnix": "x", "uptime": 1})",
                             R"({"lastRebootUnix": 1, "uptime": -1})"}) {
    root.write("/var/lib/kolv-agent/watchdog.json", broken);
    problem.clear();
    EXPECT_FALSE(loadRebootRecord(host, &problem)) << broken;
    EXPECT_NE(problem.find("is not a watchdog state file"), std::string::npos) << broken;
  }
}

TEST(PauseFile, OnlyARootOnlyFileWithAValidEndCounts) {
  kolv::testing::TempDir root;
  const executil::Host host{nullptr, root.path()};
  root.write("/proc/uptime", "1000.50 300.00\n");
  root.mkdir("/run");
  bool ok = false;
  const std::string said = setPause(host, 2h, &ok);
  ASSERT_TRUE(ok) << said;
  EXPECT_NE(said.find("watchdog paused for 2h0m0s (until "), std::string::npos) << said;
  EXPECT_EQ(readPause(host), 8200.5);
  struct stat st {};
  ASSERT_EQ(::stat(root.at("/run/kolv-agent/watchdog-pause").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Others could have written it: not a pause.
  ::chmod(root.at("/run/kolv-agent/watchdog-pause").c_str(), 0622);
  EXPECT_FALSE(readPause(host));
  ::chmod(root.at("/run/kolv-agent/watchdog-pause").c_str(), 0600);
  root.write("/run/kolv-agent/watchdog-pause", "garbage", 0600);
  EXPECT_FALSE(readPause(host));

  EXPECT_EQ(setPause(host, 0s, &ok), "watchdog resumed");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(util::readFile(root.at("/run/kolv-agent/watchdog-pause")));
  EXPECT_EQ(setPause(host, 0s, &ok), "watchdog resumed");  // resuming twice is fine
}

TEST(Network, DefaultGatewayAndNeighbourEntry) {
  const std::string routes =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  EXPECT_EQ(defaultGateway(routes), "10.0.0.1");  // the lower metric wins
  EXPECT_EQ(defaultGateway("Iface\tDestination\tGateway\n"), std::nullopt);
  // A default route that is down does not count.
  EXPECT_EQ(defaultGateway("h\neth0\t00000000\t0100000A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"),
            std::nullopt);

  const std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.1         0x1         0x2         52:54:00:12:34:56     *        eth0\n"
      "10.0.0.7         0x1         0x0         00:00:00:00:00:00     *        eth0\n";
  EXPECT_TRUE(neighbourResolved(arp, "10.0.0.1"));
  EXPECT_FALSE(neighbourResolved(arp, "10.0.0.7"));
  EXPECT_FALSE(neighbourResolved(arp, "10.0.0.2"));
}

}  // namespace
