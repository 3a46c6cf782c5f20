#include <chrono>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "collect/reading.h"
#include "collect/script.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

// The query HiveOS's own tools make: Tctl on AMD, else the fourth word of the Intel package line.
constexpr std::string_view kHiveSensorsScript = R"(
val=$(sensors 2>/dev/null | grep -m1 "Tctl:" | grep -Eo "[0-9]+\\.[0-9]+|[0-9]+");
if [ -z "$val" ]; then val=$(sensors 2>/dev/null | grep -m1 "Package id 0" | awk '{print $4}' | tr -d '+°C'); fi;
echo -n "$val")";

// Every step's line may carry limits after the reading ("(high = +80.0°C, crit = +100.0°C)";
// zenpower's Tdie comes first and does), so only the first figure after the label's colon is
// printed.
constexpr std::string_view kSensorsScript = R"(
val=$(LC_ALL=C sensors 2>/dev/null | grep -m1 -E "Tctl:|Tdie:" | sed -nE 's/^[^:]*:[[:space:]]*\+?(-?[0-9]+(\.[0-9]+)?).*/\1/p');
if [ -z "$val" ]; then val=$(LC_ALL=C sensors 2>/dev/null | grep -m1 "Package id 0" | sed -nE 's/^[^:]*:[[:space:]]*\+?(-?[0-9]+(\.[0-9]+)?).*/\1/p'); fi;
if [ -z "$val" ]; then val=$(LC_ALL=C sensors 2>/dev/null | grep -m1 -i "CPU Temp" | sed -nE 's/^[^:]*:[[:space:]]*\+?(-?[0-9]+(\.[0-9]+)?).*/\1/p'); fi;
echo -n "$val")";

std::optional<double> cpuTempSensors(const executil::Host& host,
                                     const executil::Deadline& deadline) {
  const auto script = isHiveOS(host, deadline) ? kHiveSensorsScript : kSensorsScript;
  // Several lines (a label with limits) do not parse as one figure and count as no reading.
  return parseReading(
      runScriptTrimmed(host, deadline, kSensorsTimeout, std::string(script), "sensors"), 0,
      kMaxTempC);
}

}  // namespace

std::optional<double> readCPUHwmonTempC(const executil::Host& host, const std::string& dir) {
  // Millidegrees; 0 and out-of-range values are unwired or broken inputs, so the next is tried.
  return firstSysfsReading(host, dir, {"temp1_input", "temp2_input", "temp3_input"}, 1000,
                           kMaxTempC);
}

std::optional<double> cpuTempThermalZone(const executil::Host& host) {
  for (const auto& zone : listHostDir(host, "/sys/class/thermal", "thermal_zone")) {
    const auto type = readHostFileTrimmed(host, zone + "/type");
    if (!type) continue;
    if (*type != "x86_pkg_temp" && *type != "acpitz" && type->find("cpu") == std::string::npos) {
      continue;
    }
    if (const auto v = firstSysfsReading(host, zone, {"temp"}, 1000, kMaxTempC)) return v;
  }
  return std::nullopt;
}

std::optional<double> CPUTemp(const executil::Host& host, const executil::Deadline& deadline) {
  for (const auto& dir : findCPUHwmonDirs(host)) {
    if (const auto v = readCPUHwmonTempC(host, dir)) return v;
  }
  if (const auto v = cpuTempSensors(host, deadline)) return v;
  return cpuTempThermalZone(host);
}

}  // namespace kolv::collect
