#include "agent/liveness.h"

#include <gtest/gtest.h>

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;
using Task = Liveness::Task;

struct FakeClock {
  Liveness::Clock::time_point t{};
  std::function<Liveness::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(Liveness, EachTaskIsJudgedByItsOwnDeadline) {
  FakeClock clock;
  Liveness l(clock.fn());
  EXPECT_FALSE(l.stuck()) << "nothing promised yet";

  l.expect(Task::kSession, 30s);
  l.expect(Task::kMetrics, 80s);
  clock.t += 30s;
  EXPECT_FALSE(l.stuck()) << "a deadline that is reached but not passed still holds";

  clock.t += 1s;
  auto s = l.stuck();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->task, Task::kSession);
  EXPECT_EQ(s->overdue, 1s);

  // Progress renews the promise; the other task's deadline is untouched by it.
  l.expect(Task::kSession, 100s);
  EXPECT_FALSE(l.stuck());
  clock.t += 50s;
  s = l.stuck();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->task, Task::kMetrics);
  EXPECT_EQ(s->overdue, 1s);

  // A task with nothing pending can never be stuck.
  l.idle(Task::kMetrics);
  clock.t += 1000s;
  s = l.stuck();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->task, Task::kSession);
}

TEST(Liveness, ReportsTheTaskFurthestPastItsDeadline) {
  FakeClock clock;
  Liveness l(clock.fn());
  l.expectBy(Task::kWriter, clock.t + 5s);
  l.expectBy(Task::kSession, clock.t + 2s);
  l.expectBy(Task::kMetrics, clock.t + 9s);
  clock.t += 10s;
  const auto s = l.stuck();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->task, Task::kSession);
  EXPECT_EQ(s->overdue, 8s);
  EXPECT_STREQ(taskName(s->task), "session loop");
}

}  // namespace
}  // namespace kolv::agent
