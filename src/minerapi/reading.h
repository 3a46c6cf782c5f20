#pragma once

// What one answer of a miner's API says, in the agent's units, whatever the miner's dialect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "minerapi/pci_address.h"

namespace kolv::minerapi {

// One mining device as the miner lists it.
struct DeviceFigure {
  size_t index = 0;               // the miner's own device number (its list position if none)
  std::optional<PciAddress> bus;  // where the miner says the device sits
  std::optional<double> hashesPerSecond;
  std::optional<uint64_t> accepted;
  std::optional<uint64_t> rejected;
};

struct MinerReading {
  std::string dialect;  // "xmrig", "lolminer", ...
  std::string version;  // as the miner names itself; empty when it does not
  // The miner's total is a CPU speed (xmrig, SRBMiner-Multi on CPU).
  std::optional<double> cpuHashesPerSecond;
  std::optional<double> totalHashesPerSecond;
  std::optional<uint64_t> accepted;
  std::optional<uint64_t> rejected;
  std::vector<DeviceFigure> devices;

  // Whether the answer carried at least one speed.
  bool hasFigures() const;
};

}  // namespace kolv::minerapi
