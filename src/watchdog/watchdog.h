#pragma once

// The running watchdog: takes each metrics tick's observation, gathers its own while the backend is
// away (no tick runs then), and carries out the engine's decisions on the host: a miner's restart
// through its systemd unit, a reboot with the safety limits. It works on a thread of its own, so a
// slow systemctl never holds up a tick.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "executil/runner.h"
#include "watchdog/engine.h"
#include "watchdog/settings.h"

namespace kolv::watchdog {

// What a monitoring scrape shows of the watchdog.
struct Figures {
  uint64_t restarts = 0;
  uint64_t reboots = 0;
  std::optional<double> gpuBelowSeconds;  // absent when that miner is not watched
  std::optional<double> cpuBelowSeconds;
};

struct Hooks {
  std::function<bool()> backendConnected;
  // Gathers one observation (a metrics collection) when no tick has come for an interval.
  std::function<std::optional<Observation>()> collect;
  std::chrono::seconds interval{5};
  // The countdown for the service status (empty: nothing counts down), and the scrape figures.
  std::function<void(const std::string&)> status;
  std::function<void(const Figures&)> figures;
  // How long after asking for a reboot the process may still live before the forced one.
  std::chrono::seconds forceRebootAfter{300};
  std::chrono::milliseconds gatewayWait{1000};
};

class Watchdog {
 public:
  Watchdog(Settings settings, const executil::Host& host, Hooks hooks);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Hands over a finished tick's observation; never blocks on the watchdog's work.
  void observe(Observation obs);

 private:
  void run();
  void handle(Observation obs, TimePoint now);
  void restart(const Decision& d, TimePoint now);
  void reboot(const Decision& d, TimePoint now);
  bool pausedNow();
  void publish(TimePoint now);

  const executil::Host& host_;
  Hooks hooks_;
  Engine engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Observation> pending_;
  bool ending_ = false;
  // Owned by the watchdog's thread.
  TimePoint lastObservation_;
  std::optional<TimePoint> forceRebootAt_;
  bool paused_ = false;
  Figures figures_;
  std::thread thread_;
};

}  // namespace kolv::watchdog
