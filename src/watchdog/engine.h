#pragma once

// The watchdog's rules as a pure state machine: each metrics tick hands it what the tick saw and
// the monotonic time, and it answers with its decisions (log lines, a miner restart, a reboot). It
// runs nothing and reads no clock, so tests drive it with tables of observations and made-up times,
// and a change of the wall clock cannot move any of its windows.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/settings.h"

namespace kolv::watchdog {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class Miner { kGpu, kCpu };

// What one tick saw.
struct Observation {
  std::optional<double> gpuRate;  // H/s over the GPUs that gave a figure; absent: none gave one
  bool gpuMinerRunning = false;   // a GPU miner runs (a compute process, or a figure)
  // The age of the youngest GPU compute process: a miner that just started is in its grace.
  std::optional<std::chrono::seconds> gpuMinerAge;
  std::optional<double> cpuRate;
  bool cpuMinerRunning = false;
  size_t gpuCount = 0;  // GPU records
  size_t lostGpus = 0;  // records that say the card is lost or unreadable
  // The backend is connected or the default gateway answers; false: the rig has no network.
  bool online = true;
  bool paused = false;  // a person paused the watchdog
  // The tick ran out of time before the GPU records were done: a missing card or figure may be
  // the tick's, not the rig's, so the GPU miner and GPU rules skip this tick.
  bool gpusCutShort = false;
};

struct Decision {
  enum class Kind { kLog, kRestart, kReboot };
  Kind kind = Kind::kLog;
  Miner miner = Miner::kGpu;  // kRestart: which miner
  // The log line after "watchdog: "; for kRestart the reason, which the caller completes with
  // what it restarted.
  std::string text;
  int restartNumber = 0;  // kRestart: this restart's number within the last hour
};

class Engine {
 public:
  // bootAt: when the machine booted, on the same clock as the times given to step;
  // noRebootBefore: the earliest time a reboot may be made (the last reboot plus the interval).
  Engine(Settings settings, TimePoint bootAt, TimePoint noRebootBefore);

  std::vector<Decision> step(const Observation& obs, TimePoint now);

  // The caller could not restart the miner (it runs in screen or as a bare process, or systemctl
  // failed): no more restarts in this episode, the reboot rule takes over.
  void cannotRestart(Miner miner, TimePoint now);

  // What counts down, for the service status ("GPU miner below 120 MH/s for 1m0s, restart in
  // 4m0s"); empty while nothing does.
  std::string countdown(TimePoint now) const;

  // How long the miner has been below its floor (zero when it is not).
  std::chrono::seconds belowFor(Miner miner, TimePoint now) const;

  // A reboot was decided: the engine decides nothing more.
  bool rebooting() const { return rebooting_; }

  const Settings& settings() const { return settings_; }

 private:
  // One miner's episode below its floor.
  struct Episode {
    std::optional<TimePoint> belowSince;  // counting since (reset by grace and network loss)
    std::optional<double> last;           // the last figure
    // The first restart of the episode, or when a restart was found impossible or capped: the
    // reboot rule counts from here.
    std::optional<TimePoint> escalatedAt;
    bool noMoreRestarts = false;
    TimePoint graceUntil{};  // after a restart the watchdog made
    std::string held;        // the last "held" line, said once
  };

  Episode& episode(Miner m) { return m == Miner::kGpu ? gpu_ : cpu_; }
  const Episode& episode(Miner m) const { return m == Miner::kGpu ? gpu_ : cpu_; }
  void stepMiner(Miner m, const Observation& obs, TimePoint now, std::vector<Decision>& out);
  void stepGpus(const Observation& obs, TimePoint now, std::vector<Decision>& out);
  // Reboots for reason unless a safety limit holds it (said once per held text).
  void reboot(const std::string& reason, std::string& held, TimePoint now,
              std::vector<Decision>& out);
  void resetEpisodes();
  bool inBootGrace(TimePoint now) const { return now < bootAt_ + settings_.grace; }

  Settings settings_;
  TimePoint bootAt_;
  TimePoint noRebootBefore_;
  Episode gpu_, cpu_;
  std::deque<TimePoint> restarts_;  // restarts made in the last hour
  size_t healthyGpus_ = 0;          // the GPU count of the last tick without a lost card
  int badGpuTicks_ = 0;
  std::string gpuHeld_;
  bool offline_ = false;
  bool paused_ = false;
  bool rebooting_ = false;
};

// "GPU miner" / "CPU miner".
const char* minerName(Miner m);

}  // namespace kolv::watchdog
