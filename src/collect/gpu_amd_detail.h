#pragma once

// The steps behind the AMD card reader, declared for its tests, fuzz target and benchmark: the pure
// parsers of sysfs, /proc and pci.ids texts, and the file readers built on them. Everything is read
// from files under the host's root; no program runs.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/gpu.h"
#include "executil/runner.h"

namespace kolv::collect {

// A PCI id file as sysfs writes it ("0x73bf"): "0x" and one to four hex digits. Absent otherwise.
std::optional<uint16_t> parsePCIId(std::string_view text);

// The name pci.ids gives a device: its subsystem line when both subsystem ids are given and
// listed under the device, else the device line. Absent when the vendor or device is not listed.
std::optional<std::string> pciIdsName(std::istream& db, uint16_t vendor, uint16_t device,
                                      std::optional<uint16_t> subVendor,
                                      std::optional<uint16_t> subDevice);

// gpu_busy_percent: a whole number from 0 to 100.
std::optional<double> parseBusyPercent(std::string_view text);

// The fan duty in percent from hwmon's pwm1 and pwm1_max (255 when the file is absent): pwm1 must
// be a whole number from 0 to the maximum, and the maximum above 0.
std::optional<double> fanPercent(std::string_view pwm, std::optional<std::string_view> pwmMax);

// The start time of a process in clock ticks after boot: field 22 of /proc/<pid>/stat, counted
// after the parenthesised command name (which may itself hold blanks and parentheses).
std::optional<uint64_t> parseProcStartTicks(std::string_view stat);

// Seconds since boot: the first figure of /proc/uptime.
std::optional<double> parseUptimeSeconds(std::string_view text);

// The program a /proc/<pid>/cmdline names: its first NUL-terminated word.
std::string programOfCmdline(std::string_view cmdline);

// One amdgpu card found under /sys/class/drm.
struct AMDCard {
  std::string dir;                 // host path, e.g. "/sys/class/drm/card0"
  std::string busAddress;          // "0000:0d:00.0"; empty when the device link cannot be read
  std::vector<std::string> nodes;  // the device nodes a client opens: "/dev/dri/renderD128" ...
};

// A card's plausible figures: an edge sensor above 150 °C is a broken reading (the card shuts down
// well below it), and a single card may draw more than a CPU package ever does.
inline constexpr double kMaxCardTempC = 150;
inline constexpr double kMaxCardPowerW = 1500;

// The card<N> entries whose device is vendor 0x1002 bound to amdgpu, in PCI bus address order.
std::vector<AMDCard> findAMDCards(const executil::Host& host);

// What could be read of one card: name, load, temperature, power and fan. Fields whose files are
// missing, unreadable or implausible stay absent; a card that vanished keeps only its name.
GPUInfo readAMDCard(const executil::Host& host, const AMDCard& card);

// The process using a card, as the GPU record shows it.
struct DRMClient {
  std::string name;  // argv[0] of the process
  std::optional<int64_t> upSec;
};

// For each card, the first process in process id order (desktop processes left out) that holds
// one of the card's nodes open; an empty name where there is none.
std::vector<DRMClient> drmClients(const executil::Host& host, const std::vector<AMDCard>& cards);

// The amdgpu driver's version (/sys/module/amdgpu/version), else the kernel release.
std::string amdDriverVersion(const executil::Host& host);

// One record per amdgpu card in bus address order, without hashrates. Never fails.
std::vector<GPUInfo> amdGPUs(const executil::Host& host);

}  // namespace kolv::collect
