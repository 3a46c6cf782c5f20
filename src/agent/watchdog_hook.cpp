#include "agent/watchdog_hook.h"

#include "agent/metrics.h"
#include "agent/report_board.h"
#include "watchdog/observation.h"

namespace kolv::agent {
namespace {

watchdog::Observation observationOf(const MetricsSnapshot& m) {
  return watchdog::observationOf(m.gpus, m.cpuHashrate, m.topProcess);
}

}  // namespace

std::unique_ptr<watchdog::Watchdog> startWatchdog(const Config& settings,
                                                  const executil::Host& host,
                                                  ServiceMonitor& monitor) {
  if (!settings.watchdogSettings) return nullptr;
  watchdog::Hooks hooks;
  hooks.backendConnected = [] { return reportBoard().view().connected; };
  hooks.collect = [&host]() -> std::optional<watchdog::Observation> {
    MetricsSnapshot m = collectMetrics(host);
    auto obs = observationOf(m);
    reportBoard().publish(std::move(m), std::chrono::system_clock::now(), {});
    return obs;
  };
  hooks.interval = settings.interval;
  hooks.status = [&monitor](const std::string& text) { monitor.watchdogState(text); };
  hooks.figures = [](const watchdog::Figures& f) { reportBoard().watchdogFigures(f); };
  auto dog =
      std::make_unique<watchdog::Watchdog>(*settings.watchdogSettings, host, std::move(hooks));
  setTickObserver([w = dog.get()](const MetricsSnapshot& m) { w->observe(observationOf(m)); });
  return dog;
}

}  // namespace kolv::agent
