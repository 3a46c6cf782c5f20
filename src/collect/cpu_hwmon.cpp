#include <array>

#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

// Drivers that report the CPU package: AMD (k10temp, zenpower), Intel (coretemp), ARM boards
// (cpu_thermal), ACPI zones and the mrz86 boards. Lower case; names are compared lower-cased.
constexpr std::array<std::string_view, 6> kCPUHwmonNames{"k10temp",     "zenpower", "coretemp",
                                                         "cpu_thermal", "acpitz",   "mrz86"};

}  // namespace

bool isCPUHwmonName(std::string_view name) {
  const std::string lower = util::toLower(util::trimSpace(name));
  for (const auto n : kCPUHwmonNames) {
    if (lower == n) return true;
  }
  return false;
}

std::vector<std::string> findCPUHwmonDirs(const executil::Host& host) {
  std::vector<std::string> dirs;
  for (auto& dir : listHostDir(host, "/sys/class/hwmon", "hwmon")) {
    const auto name = readHostFile(host, dir + "/name");
    if (name && isCPUHwmonName(*name)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<double> firstSysfsReading(const executil::Host& host, const std::string& dir,
                                        std::initializer_list<std::string_view> files,
                                        double divisor, double max) {
  for (const auto file : files) {
    const auto raw = readSysfsInt(host, dir + "/" + std::string(file));
    if (!raw) continue;
    const double value = static_cast<double>(*raw) / divisor;
    if (value > 0 && value < max) return value;
  }
  return std::nullopt;
}

}  // namespace kolv::collect
