#pragma once

// The steps behind the CPU readers, declared for the readers' own tests and benchmarks: the pure
// parsers, each source on its own, and variants of the sampling readers with an injected pause.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/cpu.h"
#include "collect/reading.h"

namespace kolv::collect {

// How long one `sensors` run may take; the temperature and the power readers both ask it.
inline constexpr auto kSensorsTimeout = std::chrono::milliseconds(1000);

// Model names.
bool isArch(std::string_view s);
bool isVirtual(std::string_view s);
// One trimmed model candidate made into a name, or "" when it names nothing useful.
std::string cleanupName(std::string_view candidate);

// Load.
struct CPUSample {
  uint64_t idle = 0;
  uint64_t total = 0;
};
// The aggregate "cpu " line of /proc/stat as a sample; {0, 0} when it has fewer than five words.
CPUSample parseProcStatCPU(std::string_view line);
// Percent busy between two samples; absent when the total did not grow or idle went backwards.
std::optional<double> loadBetween(const CPUSample& first, const CPUSample& second);
std::optional<double> cpuLoad(const executil::Host& host, const executil::Deadline& deadline,
                              const Pause& pause);

// CPU hwmon devices.
bool isCPUHwmonName(std::string_view name);
std::vector<std::string> findCPUHwmonDirs(const executil::Host& host);
// The first of the files inside dir that reads a positive integer which, divided by divisor, lies
// strictly between 0 and max.
std::optional<double> firstSysfsReading(const executil::Host& host, const std::string& dir,
                                        std::initializer_list<std::string_view> files,
                                        double divisor, double max);
std::optional<double> readCPUHwmonTempC(const executil::Host& host, const std::string& dir);
std::optional<double> cpuTempThermalZone(const executil::Host& host);

// Power.
std::optional<double> parseTurbostatPkgWatt(std::string_view output);
std::optional<double> cpuPowerTurbostat(const executil::Host& host,
                                        const executil::Deadline& deadline);
std::optional<double> cpuPowerSensors(const executil::Host& host,
                                      const executil::Deadline& deadline);
std::optional<double> readCPUHwmonPowerW(const executil::Host& host, const std::string& dir);
std::optional<double> cpuPowerRAPL(const executil::Host& host, const executil::Deadline& deadline,
                                   const Pause& pause);
std::optional<double> cpuPower(const executil::Host& host, const executil::Deadline& deadline,
                               const Pause& pause);

// Top process.
// The command name with the largest summed CPU share in a process table ("pid ppid etimes name
// cpu" lines), leaving out shell tools, kernel housekeeping, and the process self with everything
// below it (the agent and its tools); absent when nothing is ranked. Equal shares go to the name
// that sorts last. The age is that of the first process listed under exactly that name, absent
// when no process has it whole or its age does not parse.
std::optional<TopProc> rankProcesses(std::string_view table, std::optional<int64_t> self);

}  // namespace kolv::collect
