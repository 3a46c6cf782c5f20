#pragma once

// The CPU readers of the metrics report. Each asks the host afresh through its tools and files,
// never fails, and gives an absent value (or "N/A" for the model) when nothing can be measured.

#include <cstdint>
#include <optional>
#include <string>

#include "executil/runner.h"

namespace kolv::collect {

// The process that uses the most CPU, summed over every process with the same command name.
struct TopProc {
  std::string name;                  // the command name (ps's comm column)
  std::optional<double> cpuPct;      // sum of %cpu over that name; 0 when the figure is unreadable
  std::optional<int64_t> uptimeSec;  // age of the first such process; absent when unknown
};

// The processor's marketing name from lscpu, /proc/cpuinfo or dmidecode; "N/A" when every source
// is empty or names only an architecture or a virtual machine.
std::string CPUModel(const executil::Host& host, const executil::Deadline& deadline);

// Percent of CPU time not idle: top's figure on HiveOS, otherwise two /proc/stat samples 200 ms
// apart.
std::optional<double> CPULoad(const executil::Host& host, const executil::Deadline& deadline);

// CPU package temperature in degrees Celsius from hwmon, sensors or the thermal zones.
std::optional<double> CPUTemp(const executil::Host& host, const executil::Deadline& deadline);

// CPU package power in watts from turbostat, sensors, hwmon or RAPL, in that order.
std::optional<double> CPUPower(const executil::Host& host, const executil::Deadline& deadline);

// The command name with the largest CPU share; absent when the ranking cannot be had.
std::optional<TopProc> TopCPUProcess(const executil::Host& host,
                                     const executil::Deadline& deadline);

}  // namespace kolv::collect
