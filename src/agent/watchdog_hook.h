#pragma once

// Starts the local watchdog when its settings turn it on, fed by the metrics ticks.

#include <atomic>
#include <memory>

#include "agent/config.h"
#include "agent/service_monitor.h"
#include "executil/runner.h"
#include "watchdog/watchdog.h"

namespace kolv::agent {

// The running watchdog and the runner it works through, which can be closed as the agent stops so
// that a collection under way on the watchdog's thread starts nothing more.
class WatchdogHandle {
 public:
  WatchdogHandle(const Config& settings, const executil::Host& host, ServiceMonitor& monitor);
  ~WatchdogHandle();
  // From now on every program the watchdog would run fails at once.
  void close() { runner_.closed = true; }

 private:
  struct GatedRunner : executil::Runner {
    explicit GatedRunner(executil::Runner* inner) : inner(inner) {}
    executil::RunResult run(const executil::Deadline& deadline, std::chrono::nanoseconds timeout,
                            const std::string& name, const std::vector<std::string>& args) override;
    void tickStarted(const executil::Deadline& deadline) override { inner->tickStarted(deadline); }
    executil::Runner* inner;
    std::atomic<bool> closed{false};
  };
  GatedRunner runner_;
  executil::Host host_;
  std::unique_ptr<watchdog::Watchdog> dog_;
};

// Null when the watchdog is off. Keep the result alive while the session loop runs.
std::unique_ptr<WatchdogHandle> startWatchdog(const Config& settings, const executil::Host& host,
                                              ServiceMonitor& monitor);

}  // namespace kolv::agent
