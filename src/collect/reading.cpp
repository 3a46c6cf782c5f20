#include "collect/reading.h"

#include <thread>

#include "util/text.h"

namespace kolv::collect {

void sleepWithin(std::chrono::nanoseconds d, const executil::Deadline& deadline) {
  auto until = executil::Clock::now() + d;
  if (deadline && *deadline < until) until = *deadline;
  std::this_thread::sleep_until(until);
}

std::optional<double> parseReading(std::string_view text, double lo, double hi) {
  const auto value = util::parseFiniteFloat(text);
  if (!value || !(*value > lo && *value < hi)) return std::nullopt;
  return value;
}

}  // namespace kolv::collect
