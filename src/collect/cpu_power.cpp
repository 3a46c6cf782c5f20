#include <array>
#include <chrono>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "collect/reading.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

// Distribution kernels ship turbostat per kernel version under /usr/lib/linux-tools, off the
// search path.
constexpr std::string_view kFindTurbostatScript = R"script(
TS="$(command -v turbostat 2>/dev/null || true)";
if [ -z "$TS" ]; then TS="$(ls -1 /usr/lib/linux-tools/*/turbostat 2>/dev/null | head -n1)"; fi;
echo -n "$TS"
)script";
constexpr auto kFindTurbostatTimeout = milliseconds(600);
// Two samples one second apart: the first covers the time since turbostat started, the second a
// full interval.
constexpr std::string_view kTurbostatArgs = " --quiet --show PkgWatt --interval 1 -n 2 2>/dev/null";
// Tried as root first; sudo -n serves an agent started without rights and never prompts.
constexpr std::array<std::string_view, 2> kTurbostatPrefixes{"timeout 4 ", "timeout 4 sudo -n "};
constexpr auto kTurbostatTimeout = milliseconds(4500);

constexpr std::array<std::string_view, 3> kSensorsPowerScripts{
    R"(LC_ALL=C sensors 2>/dev/null | sed -n '/^k10temp/,/^$/p' | grep -iE 'ppt|power' | grep -Eo '[0-9]+(\.[0-9]+)?' | head -1)",
    // zenpower names no package power (its header is its only line with "power" in it); it
    // reports the two rails that feed the package, core and SoC, whose sum is the package's.
    R"(LC_ALL=C sensors 2>/dev/null | sed -n '/^zenpower/,/^$/p' | awk -F: '$1 ~ /^SVI2_P_/ && $2 ~ /^[ \t]*\+?[0-9.]+[ \t]*W/ {w+=$2+0; n++} END {if (n) printf "%.2f\n", w}')",
    R"(LC_ALL=C sensors 2>/dev/null | sed -n '/^coretemp/,/^$/p' | grep -i 'Package power' | grep -Eo '[0-9]+(\.[0-9]+)?' | head -1)",
};

constexpr std::string_view kFindRAPLScript = R"(
for d in /sys/class/powercap/*; do
  [ -f "$d/energy_uj" ] && echo "$d" && break
done
)";
constexpr auto kRAPLTimeout = milliseconds(400);
constexpr auto kRAPLInterval = milliseconds(800);

// The zone's energy counter in microjoules.
std::optional<double> readEnergy(const executil::Host& host, const executil::Deadline& deadline,
                                 const std::string& script) {
  return util::parseFiniteFloat(runScriptSample(host, deadline, kRAPLTimeout, script));
}

}  // namespace

std::optional<double> parseTurbostatPkgWatt(std::string_view output) {
  std::optional<double> last;
  for (const auto& line : util::lines(output)) {
    const auto text = util::trimSpace(line);
    if (text.empty() || util::equalFold(text, "PkgWatt")) continue;
    if (const auto v = parseReading(text, 0, kMaxPowerW)) last = v;
  }
  return last;
}

std::optional<double> cpuPowerTurbostat(const executil::Host& host,
                                        const executil::Deadline& deadline) {
  const std::string path =
      runScriptTrimmed(host, deadline, kFindTurbostatTimeout, std::string(kFindTurbostatScript));
  if (path.empty()) return std::nullopt;
  const std::string command = util::shellQuote(path) + std::string(kTurbostatArgs);
  std::string tried;
  for (const auto prefix : kTurbostatPrefixes) {
    // As root the sudo form is the same command line, which has had its answer.
    const std::string line = asRoot(prefix) + command;
    if (line == tried) break;
    tried = line;
    const auto out = runScriptTrimmed(host, deadline, kTurbostatTimeout, line);
    if (const auto v = parseTurbostatPkgWatt(out)) return v;
  }
  return std::nullopt;
}

std::optional<double> cpuPowerSensors(const executil::Host& host,
                                      const executil::Deadline& deadline) {
  for (const auto script : kSensorsPowerScripts) {
    const auto out =
        runScriptTrimmed(host, deadline, kSensorsTimeout, std::string(script), "sensors");
    if (const auto v = parseReading(out, 0, kMaxPowerW)) return v;
  }
  return std::nullopt;
}

std::optional<double> readCPUHwmonPowerW(const executil::Host& host, const std::string& dir) {
  // Microwatts.
  return firstSysfsReading(host, dir,
                           {"power1_average", "power1_input", "power2_average", "power2_input"},
                           1e6, kMaxPowerW);
}

std::optional<double> cpuPowerRAPL(const executil::Host& host, const executil::Deadline& deadline,
                                   const Pause& pause) {
  const std::string zone =
      runScriptTrimmed(host, deadline, kRAPLTimeout, std::string(kFindRAPLScript));
  if (zone.empty()) return std::nullopt;
  const std::string readScript = "cat " + util::shellQuote(zone) + "/energy_uj 2>/dev/null";
  const auto e1 = readEnergy(host, deadline, readScript);
  pause(kRAPLInterval, deadline);
  const auto e2 = readEnergy(host, deadline, readScript);
  // A counter that wrapped between the readings gives no figure rather than a wrong one.
  if (!e1 || !e2 || *e2 <= *e1) return std::nullopt;
  const double seconds = std::chrono::duration<double>(kRAPLInterval).count();
  const double watts = (*e2 - *e1) / 1e6 / seconds;
  if (watts > 0 && watts < kMaxPowerW) return watts;
  return std::nullopt;
}

std::optional<double> cpuPower(const executil::Host& host, const executil::Deadline& deadline,
                               const Pause& pause) {
  if (const auto v = cpuPowerTurbostat(host, deadline)) return v;
  if (const auto v = cpuPowerSensors(host, deadline)) return v;
  for (const auto& dir : findCPUHwmonDirs(host)) {
    if (const auto v = readCPUHwmonPowerW(host, dir)) return v;
  }
  return cpuPowerRAPL(host, deadline, pause);
}

std::optional<double> CPUPower(const executil::Host& host, const executil::Deadline& deadline) {
  return cpuPower(host, deadline, sleepWithin);
}

}  // namespace kolv::collect
