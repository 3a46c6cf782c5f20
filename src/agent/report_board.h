#pragma once

// The figures a monitoring scrape shows: the last report a metrics tick gathered, and what the
// session loop counts as it runs. Ticks and the session publish here; a scrape only takes a copy,
// so it never runs a tool or waits for a tick.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/metrics_report.h"
#include "watchdog/watchdog.h"

namespace kolv::agent {

struct BoardView {
  std::string machine;
  std::shared_ptr<const MetricsSnapshot> report;  // null until the first tick has gathered one
  std::chrono::system_clock::time_point reportTime;
  std::chrono::duration<double> collectDuration{0};
  bool connected = false;
  uint64_t reconnects = 0;                    // connections made after the first
  uint64_t commands = 0;                      // commands answered
  std::optional<watchdog::Figures> watchdog;  // set while the watchdog runs
};

class ReportBoard {
 public:
  // Reports are kept only once a listener wants them; the counters run always (they cost nothing).
  void enable(std::string machine);
  bool enabled() const;

  void publish(MetricsSnapshot report, std::chrono::system_clock::time_point at,
               std::chrono::steady_clock::duration took);
  void connected();
  void disconnected();
  void commandAnswered();
  void watchdogFigures(const watchdog::Figures& figures);

  BoardView view() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  bool everConnected_ = false;
  BoardView view_;
};

// The process's one board.
ReportBoard& reportBoard();

}  // namespace kolv::agent
