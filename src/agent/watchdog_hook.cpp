#include "agent/watchdog_hook.h"

#include "agent/metrics.h"
#include "agent/report_board.h"
#include "watchdog/observation.h"

namespace kolv::agent {
namespace {

watchdog::Observation observationOf(const MetricsSnapshot& m) {
  return watchdog::observationOf(m.gpus, m.cpuHashrate, m.topProcess, m.gpusCutShort);
}

}  // namespace

executil::RunResult WatchdogHandle::GatedRunner::run(const executil::Deadline& deadline,
                                                     std::chrono::nanoseconds timeout,
                                                     const std::string& name,
                                                     const std::vector<std::string>& args) {
  if (closed) return {"", executil::ErrorKind::kProcess, "the agent is stopping"};
  return inner->run(deadline, timeout, name, args);
}

WatchdogHandle::WatchdogHandle(const Config& settings, const executil::Host& host,
                               ServiceMonitor& monitor)
    // Its collections run beside the ticks: they share no script memo with them.
    : runner_(host.runner), host_{&runner_, host.root, nullptr} {
  watchdog::Hooks hooks;
  hooks.backendConnected = [] { return reportBoard().view().connected; };
  // No tick runs while the backend is away; the watchdog gathers the same report then.
  hooks.collect = [this]() -> std::optional<watchdog::Observation> {
    MetricsSnapshot m = collectMetrics(host_);
    auto obs = observationOf(m);
    reportBoard().publish(std::move(m), std::chrono::system_clock::now(), {});
    return obs;
  };
  hooks.interval = settings.interval;
  hooks.status = [&monitor](const std::string& text) { monitor.watchdogState(text); };
  hooks.figures = [](const watchdog::Figures& f) { reportBoard().watchdogFigures(f); };
  dog_ = std::make_unique<watchdog::Watchdog>(*settings.watchdogSettings, host_, std::move(hooks));
  setTickObserver([w = dog_.get()](const MetricsSnapshot& m) { w->observe(observationOf(m)); });
}

WatchdogHandle::~WatchdogHandle() {
  setTickObserver({});
  close();
}

std::unique_ptr<WatchdogHandle> startWatchdog(const Config& settings, const executil::Host& host,
                                              ServiceMonitor& monitor) {
  if (!settings.watchdogSettings) return nullptr;
  return std::make_unique<WatchdogHandle>(settings, host, monitor);
}

}  // namespace kolv::agent
