#pragma once

// Whether the agent's long-lived tasks are still making progress, the rule behind the service
// manager's watchdog: each task promises its next sign of life by a deadline of its own, and the
// agent counts as alive only while no promise is broken. A task with nothing pending (the metrics
// task between sessions, the writer with no frame in flight) promises nothing.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace kolv::agent {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Task { kSession, kMetrics, kWriter };
  static constexpr int kTaskCount = 3;

  // A task past its deadline and by how much.
  struct Stuck {
    Task task;
    Clock::duration overdue;
  };

  explicit Liveness(std::function<Clock::time_point()> now = Clock::now);

  // The task shows its next progress within `within` from now.
  void expect(Task task, Clock::duration within);
  // The task shows its next progress by `deadline`; nullopt: it has nothing pending.
  void expectBy(Task task, std::optional<Clock::time_point> deadline);
  void idle(Task task) { expectBy(task, std::nullopt); }

  // The task furthest past its deadline, or nullopt while every task keeps its promise.
  std::optional<Stuck> stuck() const;

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> deadlines_[kTaskCount];
};

// "session loop", "metrics task", "writer".
const char* taskName(Liveness::Task task);

}  // namespace kolv::agent
