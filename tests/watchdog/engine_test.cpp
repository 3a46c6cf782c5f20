#include "watchdog/engine.h"

#include <gtest/gtest.h>

#include "util/text.h"

using namespace kolv::watchdog;
using namespace std::chrono_literals;

namespace {

// One tick of a scenario: when (seconds from the start), what the tick saw, what the engine must
// answer ("" nothing; "restart", "reboot" or "log:<words the line holds>", several joined by "|").
struct Tick {
  int at;
  std::optional<double> gpu;  // the GPU miner's figure in H/s
  std::string expect;
  bool running = true;
  bool online = true;
  bool paused = false;
  size_t gpus = 2;
  size_t lost = 0;
  std::optional<int> minerAge;  // seconds
  bool cannotRestart = false;   // the caller could not restart the miner
  bool cutShort = false;        // the tick ran out of time before the GPU records were done
};

struct Case {
  const char* name;
  std::vector<Tick> ticks;
  int bootAgo = 3600;   // seconds before the start
  int noRebootFor = 0;  // seconds from the start
  Settings settings = [] {
    Settings s;
    s.enabled = true;
    s.gpuMin = 100;
    s.restartAfter = 60s;
    s.rebootAfter = 180s;
    s.grace = 30s;
    s.maxRestartsPerHour = 2;
    s.rebootInterval = 600s;
    return s;
  }();
};

std::string summary(const std::vector<Decision>& ds) {
  std::vector<std::string> parts;
  for (const auto& d : ds) {
    switch (d.kind) {
      case Decision::Kind::kRestart:
        parts.push_back("restart");
        break;
      case Decision::Kind::kReboot:
        parts.push_back("reboot");
        break;
      case Decision::Kind::kLog:
        parts.push_back("log:" + d.text);
        break;
    }
  }
  return kolv::util::join(parts, "|");
}

// Whether the answer fits the expectation: same decisions, each log line holding its words.
bool fits(const std::string& got, const std::string& want) {
  const auto g = kolv::util::split(got, "|"), w = kolv::util::split(want, "|");
  if (got.empty() || want.empty()) return got == want;
  if (g.size() != w.size()) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (w[i].rfind("log:", 0) == 0
            ? g[i].rfind("log:", 0) != 0 || g[i].find(w[i].substr(4)) == std::string::npos
            : g[i] != w[i])
      return false;
  }
  return true;
}

Settings with(void (*change)(Settings&)) {
  Case c{"", {}};
  Settings s = c.settings;
  change(s);
  return s;
}

TEST(Engine, Scenarios) {
  const std::vector<Case> cases = {
      {"below the floor for the window restarts; recovery ends the episode",
       {{0, 50, ""},
        {30, 50, ""},
        {60, 50, "restart"},
        {70, 50, ""},
        {100, 150, "log:back at 150 H/s"},
        {200, 50, ""}}},
      {"recovery inside the window starts it again",
       {{0, 50, ""}, {50, 150, "log:back at"}, {100, 50, ""}, {150, 50, ""}, {160, 50, "restart"}}},
      {"no figure while the miner runs counts; a stopped miner is not watched",
       {{0, std::nullopt, ""},
        {60, std::nullopt, "restart"},
        {100, std::nullopt, "log:no longer runs", false},
        {200, std::nullopt, "", false},
        {400, std::nullopt, "", false}}},
      {"still below after the first restart escalates to a reboot, then nothing more",
       {{0, 50, ""},
        {60, 50, "restart"},
        {65, std::nullopt, "", false},
        {90, 50, ""},
        {149, 50, ""},
        {150, 50, "restart"},
        {239, 50, ""},
        {240, 50, "reboot"},
        {300, 50, ""}}},
      {"past the restart cap the reboot rule takes over",
       {{0, 50, ""},
        {60, 50, "restart"},
        {70, 150, "log:back"},
        {100, 50, ""},
        {160, 50, "restart"},
        {170, 150, "log:back"},
        {200, 50, ""},
        {260, 50, "log:restart cap reached (2 this hour)"},
        {300, 50, ""},
        {440, 50, "reboot"}}},
      {"the cap counts the last hour only",
       {{0, 50, ""},
        {60, 50, "restart"},
        {70, 150, "log:back"},
        {100, 50, ""},
        {160, 50, "restart"},
        {170, 150, "log:back"},
        {3600, 50, ""},
        {3660, 50, "restart"}}},
      {"a miner that cannot be restarted goes straight to the reboot rule",
       {{0, 50, ""},
        {60, 50, "restart", true, true, false, 2, 0, std::nullopt, true},
        {120, 50, ""},
        {200, 50, ""},
        {240, 50, "reboot"}}},
      {"a GPU missing on 3 ticks in a row reboots",
       {{0, 150, ""},
        {5, 150, "log:1 of 2 GPUs found", true, true, false, 1},
        {10, 150, "", true, true, false, 1},
        {15, 150, "reboot", true, true, false, 1}}},
      {"a lost card reboots after 3 ticks; one good tick between starts again",
       {{0, 150, "log:1 GPU(s) lost", true, true, false, 2, 1},
        {5, 150, "", true, true, false, 2, 1},
        {10, 150, "log:readable again"},
        {15, 150, "log:lost", true, true, false, 2, 1},
        {20, 150, "", true, true, false, 2, 1},
        {25, 150, "reboot", true, true, false, 2, 1}}},
      {"nothing during the grace after boot",
       {{0, 50, ""}, {29, 50, ""}, {30, 50, ""}, {89, 50, ""}, {90, 50, "restart"}},
       /*bootAgo=*/0},
      {"nor during the grace after the miner's own start",
       {{0, 50, "", true, true, false, 2, 0, 10},
        {19, 50, "", true, true, false, 2, 0, 29},
        {20, 50, "", true, true, false, 2, 0, 30},
        {80, 50, "restart", true, true, false, 2, 0, 90}}},
      {"a tick that ran out of time before the GPU records were done counts for nothing",
       {{0, 150, ""},
        {5, std::nullopt, "", true, true, false, 0, 0, std::nullopt, false, true},
        {10, std::nullopt, "", true, true, false, 0, 0, std::nullopt, false, true},
        {15, std::nullopt, "", true, true, false, 0, 0, std::nullopt, false, true},
        {20, 150, ""},
        {30, 50, ""},
        {60, std::nullopt, "", true, true, false, 0, 0, std::nullopt, false, true},
        {90, 50, "restart"}}},
      {"nor while the rig has no network; the window starts again after",
       {{0, 50, ""},
        {30, 50, "log:no network", true, false},
        {90, 50, "", true, false},
        {120, 50, "log:network back"},
        {179, 50, ""},
        {180, 50, "restart"}}},
      {"the GPU rule waits for the network too",
       {{0, 150, ""},
        {5, 150, "log:1 of 2", true, true, false, 1},
        {10, 150, "log:no network", true, false, false, 1},
        {15, 150, "", true, false, false, 1},
        {20, 150, "", true, false, false, 1},
        {25, 150, "log:network back|log:1 of 2", true, true, false, 1},
        {30, 150, "", true, true, false, 1},
        {35, 150, "reboot", true, true, false, 1}}},
      {"nothing while paused; afterwards the window starts again",
       {{0, 50, ""},
        {30, 50, "", true, true, true},
        {100, 50, "", true, true, true},
        {110, 50, ""},
        {169, 50, ""},
        {170, 50, "restart"}}},
      {"no reboot within the interval of the last one: said once, then made when it has passed",
       {{0, 50, ""},
        {60, 50, "restart"},
        {240, 50, "log:reboot held"},
        {250, 50, ""},
        {400, 50, ""},
        {1000, 50, "reboot"}},
       3600,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint t0{std::chrono::hours(1000)};
    Engine engine(c.settings, t0 - std::chrono::seconds(c.bootAgo),
                  t0 + std::chrono::seconds(c.noRebootFor));
    for (const auto& t : c.ticks) {
      Observation o;
      o.gpuRate = t.gpu;
      o.gpuMinerRunning = t.running;
      o.gpuCount = t.gpus;
      o.lostGpus = t.lost;
      o.online = t.online;
      o.paused = t.paused;
      o.gpusCutShort = t.cutShort;
      if (t.minerAge) o.gpuMinerAge = std::chrono::seconds(*t.minerAge);
      const auto now = t0 + std::chrono::seconds(t.at);
      const std::string got = summary(engine.step(o, now));
      EXPECT_TRUE(fits(got, t.expect))
          << "at " << t.at << "s: got \"" << got << "\", want \"" << t.expect << "\"";
      if (t.cannotRestart) engine.cannotRestart(Miner::kGpu, now);
    }
  }
}

TEST(Engine, RebootsOffAndTheLogLineFigures) {
  Engine engine(with([](Settings& s) { s.rebootAfter = 0s; }), TimePoint{}, TimePoint{});
  const TimePoint t0{std::chrono::hours(10)};
  Observation o;
  o.gpuRate = 0;
  o.gpuMinerRunning = true;
  o.gpuCount = 2;
  EXPECT_EQ(summary(engine.step(o, t0)), "");
  const auto restart = engine.step(o, t0 + 60s);
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].text, "GPU miner below 100 H/s for 1m0s (last 0 H/s)");
  EXPECT_EQ(restart[0].restartNumber, 1);
  // A lost card with reboots off: said once, never done.
  o.lostGpus = 1;
  std::string all;
  for (int i = 1; i <= 6; ++i)
    all += summary(engine.step(o, t0 + 60s + std::chrono::seconds(i))) + ";";
  EXPECT_EQ(all.find("reboot;"), std::string::npos) << all;
  EXPECT_NE(all.find("reboots are off"), std::string::npos) << all;
  EXPECT_EQ(all.find("reboots are off"), all.rfind("reboots are off")) << all;
  EXPECT_FALSE(engine.rebooting());
}

TEST(Engine, CountdownAndSecondsBelow) {
  Settings s = with([](Settings& x) {
    x.gpuMin = 120e6;
    x.cpuMin = 5e3;
  });
  const TimePoint t0{std::chrono::hours(10)};
  Engine engine(s, TimePoint{}, TimePoint{});
  Observation o;
  o.gpuRate = 61.2e6;
  o.gpuMinerRunning = true;
  o.cpuRate = 6e3;
  o.gpuCount = 1;
  engine.step(o, t0);
  engine.step(o, t0 + 20s);
  EXPECT_EQ(engine.countdown(t0 + 20s), "GPU miner below 120 MH/s for 20s, restart in 40s");
  EXPECT_EQ(engine.belowFor(Miner::kGpu, t0 + 20s), 20s);
  EXPECT_EQ(engine.belowFor(Miner::kCpu, t0 + 20s), 0s);
  o.gpuRate = 130e6;
  engine.step(o, t0 + 25s);
  EXPECT_EQ(engine.countdown(t0 + 25s), "");
}

}  // namespace
