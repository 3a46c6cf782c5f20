#include "agent/service_monitor.h"

#include <algorithm>

#include "util/log.h"
#include "util/text.h"
#include "wire/conn.h"

namespace kolv::agent {

using Task = Liveness::Task;
using Phase = ServiceState::Phase;

ServiceMonitor::ServiceMonitor() : ServiceMonitor(Options{}) {}

ServiceMonitor::ServiceMonitor(Options opt) : opt_(std::move(opt)) {
  if (opt_.send) supervisor_ = std::thread([this] { superviseLoop(); });
}

ServiceMonitor::~ServiceMonitor() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
}

void ServiceMonitor::publish(std::unique_lock<std::mutex>& lock) {
  if (!opt_.send) return;
  std::string text = formatStatus(state_);
  std::string message;
  if (!ready_ && state_.phase != Phase::kStarting) {
    ready_ = true;
    message = "READY=1\n";
  }
  if (text == shown_ && message.empty()) return;
  shown_ = text;
  message += "STATUS=" + text;
  // Sent under the lock, so the manager never sees an older status after a newer one.
  opt_.send(message);
  (void)lock;
}

void ServiceMonitor::started(const std::string& wsAddr, bool anonymous) {
  std::unique_lock lock(mu_);
  state_.endpoint = statusEndpoint(wsAddr);
  state_.anonymous = anonymous;
  state_.phase = Phase::kConnecting;
  publish(lock);
}

void ServiceMonitor::dialling() {
  liveness_.expect(Task::kSession, opt_.bounds.dial);
  std::unique_lock lock(mu_);
  state_.phase = Phase::kConnecting;
  publish(lock);
}

void ServiceMonitor::dialFailed(const std::string& err, Clock::duration backoff) {
  liveness_.expect(Task::kSession, backoff + opt_.bounds.margin);
  std::unique_lock lock(mu_);
  state_.phase = Phase::kWaiting;
  state_.lastError = err;
  if (!state_.since) state_.since = std::chrono::system_clock::now();
  state_.retryIn = std::chrono::duration_cast<std::chrono::seconds>(backoff);
  publish(lock);
}

void ServiceMonitor::connected(std::chrono::seconds interval) {
  interval_ = interval;
  liveness_.expect(Task::kMetrics, interval_ + opt_.bounds.tick + opt_.bounds.margin);
  std::unique_lock lock(mu_);
  state_.phase = Phase::kConnected;
  state_.lastError.clear();
  state_.since.reset();
  state_.lastReport.reset();
  if (opt_.terminals) state_.terminals = opt_.terminals();
  publish(lock);
}

void ServiceMonitor::waitingUntil(Clock::time_point wake) {
  // After the wake: a ping (its own deadline), a metrics tick (its deadline, then its frame's
  // write).
  const auto& b = opt_.bounds;
  liveness_.expectBy(Task::kSession, wake + b.ping + b.tick + b.write + b.margin);
}

void ServiceMonitor::tickStarted() {
  liveness_.expect(Task::kMetrics, interval_ + opt_.bounds.tick + opt_.bounds.margin);
}

void ServiceMonitor::reportSent() {
  std::unique_lock lock(mu_);
  state_.lastReport = std::chrono::system_clock::now();
  if (opt_.terminals) state_.terminals = opt_.terminals();
  publish(lock);
}

void ServiceMonitor::sessionEnded(const std::string& why, Clock::duration wait) {
  liveness_.idle(Task::kMetrics);
  liveness_.expect(Task::kSession, wait + opt_.bounds.margin);
  std::unique_lock lock(mu_);
  state_.phase = Phase::kWaiting;
  state_.lastError = why;
  state_.since = std::chrono::system_clock::now();
  state_.retryIn = std::chrono::duration_cast<std::chrono::seconds>(wait);
  publish(lock);
}

void ServiceMonitor::watchdogState(const std::string& text) {
  std::unique_lock lock(mu_);
  if (state_.watchdog == text) return;
  state_.watchdog = text;
  if (state_.phase != Phase::kStarting && state_.phase != Phase::kStopping) publish(lock);
}

void ServiceMonitor::stopping() {
  for (int i = 0; i < Liveness::kTaskCount; ++i) liveness_.idle(static_cast<Task>(i));
  std::unique_lock lock(mu_);
  if (state_.phase == Phase::kStopping) return;
  state_.phase = Phase::kStopping;
  if (opt_.send) {
    shown_ = formatStatus(state_);
    opt_.send("STOPPING=1\nSTATUS=" + shown_);
  }
}

void ServiceMonitor::pingWatchdog() {
  const auto write = wire::oldestWriteStart();
  liveness_.expectBy(Task::kWriter,
                     write ? std::optional(*write + opt_.bounds.write) : std::nullopt);
  const auto stuck = liveness_.stuck();
  if (!stuck) {
    if (stuckReported_) util::logf("watchdog: every task makes progress again");
    stuckReported_ = false;
    opt_.send("WATCHDOG=1");
    return;
  }
  if (!stuckReported_)
    util::logf(
        "ERROR: watchdog: the {} has made no progress for {} past its bound; no longer telling "
        "systemd that the agent is alive",
        taskName(stuck->task), util::formatDuration(stuck->overdue));
  stuckReported_ = true;
}

void ServiceMonitor::superviseLoop() {
  // The manager wants a ping at least once per period; half of it leaves room for a slow wake-up.
  const auto pingPeriod = opt_.watchdog / 2;
  auto nextPing = Clock::now();
  auto nextStatus = Clock::now() + opt_.statusRefresh;
  std::unique_lock lock(mu_);
  while (!ending_) {
    const auto wake =
        pingPeriod > Clock::duration::zero() ? std::min(nextPing, nextStatus) : nextStatus;
    if (cv_.wait_until(lock, wake, [this] { return ending_; })) break;
    const auto now = Clock::now();
    if (pingPeriod > Clock::duration::zero() && now >= nextPing) {
      if (state_.phase != Phase::kStopping) pingWatchdog();
      nextPing = now + pingPeriod;
    }
    if (now >= nextStatus) {
      if (opt_.terminals && state_.phase == Phase::kConnected) {
        state_.terminals = opt_.terminals();
        publish(lock);
      }
      nextStatus = now + opt_.statusRefresh;
    }
  }
}

}  // namespace kolv::agent
