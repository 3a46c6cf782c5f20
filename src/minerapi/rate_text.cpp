#include "minerapi/rate_text.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kolv::minerapi {

std::string gpuRateText(double hashesPerSecond) {
  static constexpr std::array<std::pair<double, const char*>, 4> kUnits = {
      {{1e12, "TH/s"}, {1e9, "GH/s"}, {1e6, "MH/s"}, {1e3, "kH/s"}}};
  for (const auto& [scale, unit] : kUnits) {
    // Rounded as printed, so 999.996 kH/s reads "1.00 MH/s", not "1000.00 kH/s".
    if (hashesPerSecond >= scale * 0.999995)
      return fmt::format("{:.2f} {}", hashesPerSecond / scale, unit);
  }
  return fmt::format("{:.2f} H/s", hashesPerSecond);
}

}  // namespace kolv::minerapi
