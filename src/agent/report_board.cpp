#include "agent/report_board.h"

namespace kolv::agent {

void ReportBoard::enable(std::string machine) {
  std::lock_guard lock(mu_);
  enabled_ = true;
  view_.machine = std::move(machine);
}

bool ReportBoard::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void ReportBoard::publish(MetricsSnapshot report, std::chrono::system_clock::time_point at,
                          std::chrono::steady_clock::duration took) {
  if (!enabled()) return;
  // Built outside the lock: a scrape holding the old report keeps it alive until it is done.
  auto fresh = std::make_shared<const MetricsSnapshot>(std::move(report));
  std::lock_guard lock(mu_);
  view_.report = std::move(fresh);
  view_.reportTime = at;
  view_.collectDuration = took;
}

void ReportBoard::connected() {
  std::lock_guard lock(mu_);
  if (everConnected_) ++view_.reconnects;
  everConnected_ = true;
  view_.connected = true;
}

void ReportBoard::disconnected() {
  std::lock_guard lock(mu_);
  view_.connected = false;
}

void ReportBoard::commandAnswered() {
  std::lock_guard lock(mu_);
  ++view_.commands;
}

void ReportBoard::watchdogFigures(const watchdog::Figures& figures) {
  std::lock_guard lock(mu_);
  view_.watchdog = figures;
}

BoardView ReportBoard::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

ReportBoard& reportBoard() {
  static ReportBoard board;
  return board;
}

}  // namespace kolv::agent
