#pragma once

// GPU metrics for the metrics report: NVIDIA cards from nvidia-smi, pgrep and ps, then AMD cards
// from the amdgpu driver's sysfs files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executil/runner.h"

namespace kolv::collect {

struct GPUInfo {
  std::string name;  // "N/A" for an NVIDIA statistics line without a name line
  std::optional<double> loadPct;
  std::optional<double> tempC;
  std::optional<double> powerW;
  std::optional<double> fanPct;
  std::string processName;  // first compute process that is not a desktop process
  std::optional<int64_t> processUpSec;
  std::string driver;
  std::string cuda;      // the same in every NVIDIA record; empty for AMD cards
  std::string hashrate;  // e.g. "125.4 TH/s"; empty when the miner's log gives none
  // The card is lost or unreadable: nvidia-smi says "GPU is lost" or "Unknown Error" for it, or an
  // amdgpu card's files vanished. Not reported; the watchdog acts on it.
  bool lost = false;
  // Not reported; for placing a miner API's per-device figures: the record came from nvidia-smi,
  // and the card's PCI address as sysfs names it ("0000:0d:00.0"; AMD cards only).
  bool nvidia = false;
  std::string busAddress;
};

// One record per GPU: NVIDIA cards in nvidia-smi's order, then amdgpu cards in PCI bus order;
// empty when there is neither. Never fails.
std::vector<GPUInfo> GPUs(const executil::Host& host, const executil::Deadline& deadline);

}  // namespace kolv::collect
