#pragma once

// A periodic timer on a fixed grid, as the session loop's ping and metrics timers need: ticks fall
// due at start + k * period; when the owner is busy, the ticks that fall due meanwhile merge into
// one pending tick, and the grid is kept (the period is measured from tick to tick, not from the
// end of the work).

#include <chrono>

namespace kolv::agent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls due one period after start.
  Ticker(Clock::time_point start, Clock::duration period)
      : next_(start + period), period_(period) {}

  // Takes the pending tick, if one is due at now. The next grid point after now is the next tick.
  bool take(Clock::time_point now) {
    if (now < next_) return false;
    const auto missed = (now - next_) / period_;
    next_ += (missed + 1) * period_;
    return true;
  }

  // When the next tick falls due.
  Clock::time_point next() const { return next_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace kolv::agent
