// The CPU readers' parsers over arbitrary tool output. The first byte picks the parser; the rest is
// the text a tool would have printed.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/reading.h"
#include "util/text.h"

namespace {

using namespace kolv;

void noPause(std::chrono::nanoseconds, const executil::Deadline&) {}

void requireWithin(const std::optional<double>& v, double lo, double hi, std::string_view what) {
  if (!v) return;
  fuzz::require(std::isfinite(*v) && *v > lo && *v < hi, what);
}

void modelName(std::string_view text) {
  const std::string name = collect::cleanupName(text);
  fuzz::require(name.size() <= text.size(), "cleanupName grew its input");
  if (!name.empty()) {
    fuzz::require(!collect::isArch(name) && !collect::isVirtual(name),
                  "cleanupName kept an architecture or virtual-machine name");
  }
}

void procStat(std::string_view text) {
  // Two samples: the first line and the rest.
  const size_t nl = text.find('\n');
  const auto first = collect::parseProcStatCPU(text.substr(0, nl));
  const auto second =
      collect::parseProcStatCPU(nl == std::string_view::npos ? "" : text.substr(nl + 1));
  // Garbled columns may give any figure (the load is not clamped), but always a number.
  if (const auto load = collect::loadBetween(first, second)) {
    fuzz::require(std::isfinite(*load), "load is not finite");
  }
}

// The readers end to end, every tool answering the text: sensors, turbostat, top and RAPL.
void readersOnHost(std::string_view text) {
  testing::ScriptedRunner runner;
  const auto host = fuzz::cannedHost(runner, std::string(text));
  requireWithin(collect::CPUTemp(host, std::nullopt), 0, collect::kMaxTempC, "temperature");
  requireWithin(collect::cpuPower(host, std::nullopt, noPause), 0, collect::kMaxPowerW, "power");
  if (const auto load = collect::cpuLoad(host, std::nullopt, noPause)) {
    fuzz::require(std::isfinite(*load), "load is not finite");
  }
  const std::string model = collect::CPUModel(host, std::nullopt);
  fuzz::require(!model.empty(), "empty model name");
  if (const auto top = collect::TopCPUProcess(host, std::nullopt)) {
    fuzz::require(!top->name.empty(), "top process without a name");
    fuzz::require(top->cpuPct && std::isfinite(*top->cpuPct), "top process share not finite");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  switch (in.selector % 5) {
    case 0:
      modelName(in.rest);
      break;
    case 1:
      requireWithin(collect::parseTurbostatPkgWatt(in.rest), 0, collect::kMaxPowerW, "PkgWatt");
      break;
    case 2:
      procStat(in.rest);
      break;
    case 3:
      requireWithin(collect::parseReading(in.rest, 0, collect::kMaxTempC), 0, collect::kMaxTempC,
                    "sensors reading");
      if (const auto v = util::parseFiniteFloat(in.rest)) {
        fuzz::require(std::isfinite(*v), "parseFiniteFloat gave a non-finite number");
      }
      break;
    default:
      readersOnHost(in.rest);
      break;
  }
  return 0;
}
