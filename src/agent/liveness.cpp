#include "agent/liveness.h"

namespace kolv::agent {

Liveness::Liveness(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void Liveness::expect(Task task, Clock::duration within) {
  expectBy(task, now_() + within);
}

void Liveness::expectBy(Task task, std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  deadlines_[static_cast<int>(task)] = deadline;
}

std::optional<Liveness::Stuck> Liveness::stuck() const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::optional<Stuck> worst;
  for (int i = 0; i < kTaskCount; ++i) {
    const auto& d = deadlines_[i];
    if (!d || now <= *d) continue;
    if (!worst || now - *d > worst->overdue) worst = Stuck{static_cast<Task>(i), now - *d};
  }
  return worst;
}

const char* taskName(Liveness::Task task) {
  switch (task) {
    case Liveness::Task::kSession:
      return "session loop";
    case Liveness::Task::kMetrics:
      return "metrics task";
    case Liveness::Task::kWriter:
      return "writer";
  }
  return "task";
}

}  // namespace kolv::agent
