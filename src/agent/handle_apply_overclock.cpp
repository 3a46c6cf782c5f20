#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "agent/handlers.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 30s;

// A tuning value as the tools take it: no decimals, ties to the even neighbour (C's "%.0f" under
// the default rounding mode, which is what the backend's figures were always printed with).
std::string whole(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The GPU index truncated toward zero; out-of-range values saturate instead of overflowing.
int64_t gpuIndexOf(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  constexpr double kMax = 9.2e18;
  if (t >= kMax) return std::numeric_limits<int64_t>::max();
  if (t <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

// The values enter the command lines only as formatted numbers, so nothing from the backend can
// change what the lines do; the tools judge the ranges themselves.
HandlerResult handleApplyOverclock(const wire::json& params, const executil::Host& host) {
  const auto num = [&](const char* key) { return wire::getNumber(params, key).value_or(0); };
  const double powerLimit = num("powerLimit");
  const double coreClock = num("coreClock");
  const double memClock = num("memClock");
  const double fanSpeed = num("fanSpeed");
  const double coreOffset = num("coreOffset");
  const double memOffset = num("memOffset");
  const double gpuIndex = num("gpuIndex");

  // A negative index means every GPU for the power limit; the other settings then go to GPU 0.
  const bool oneGPU = gpuIndex >= 0;
  const std::string gpu = oneGPU ? std::to_string(gpuIndexOf(gpuIndex)) : "0";

  std::vector<std::string> lines = {"sudo nvidia-smi -pm 1"};
  if (powerLimit > 0) {
    lines.push_back(oneGPU ? "sudo nvidia-smi -i " + gpu + " -pl " + whole(powerLimit)
                           : "sudo nvidia-smi -pl " + whole(powerLimit));
  }
  if (coreOffset != 0) {
    lines.push_back("sudo nvidia-settings -a [gpu:" + gpu +
                    "]/GPUGraphicsClockOffset[3]=" + whole(coreOffset));
  }
  if (memOffset != 0) {
    lines.push_back("sudo nvidia-settings -a [gpu:" + gpu +
                    "]/GPUMemoryTransferRateOffset[3]=" + whole(memOffset));
  }
  if (fanSpeed > 0) {
    lines.push_back("sudo nvidia-settings -a [gpu:" + gpu + "]/GPUFanControlState=1 -a [fan:" +
                    gpu + "]/GPUTargetFanSpeed=" + whole(fanSpeed));
  }

  // Every step runs even after a failure: each setting stands on its own.
  std::string output;
  std::string errors;
  for (const auto& line : lines) {
    const auto r = host.run(std::nullopt, kToolTimeout, "bash", {"-c", line});
    if (r.ok()) {
      output += r.output;
    } else {
      errors += line + ": " + r.error + "\n";
    }
  }
  if (!errors.empty()) return HandlerResult::fail("overclock application errors: " + errors);

  HandlerResult out;
  out.result["stdout"] = std::move(output);
  out.result["stderr"] = "";
  out.result["settings"] = {
      {"powerLimit", wire::number(powerLimit)}, {"coreClock", wire::number(coreClock)},
      {"memClock", wire::number(memClock)},     {"fanSpeed", wire::number(fanSpeed)},
      {"coreOffset", wire::number(coreOffset)}, {"memOffset", wire::number(memOffset)},
      {"gpuIndex", wire::number(gpuIndex)},
  };
  return out;
}

}  // namespace kolv::agent
