#pragma once

// Which GPU record a miner's device belongs to: by PCI bus address where the miner gives one,
// else, as the log path does, by the miner's device number.

#include <optional>
#include <vector>

#include "minerapi/reading.h"

namespace kolv::minerapi {

// What placement knows of one GPU record.
struct CardSlot {
  std::optional<PciAddress> bus;  // unknown when the reader could not tell
  bool amd = false;
};

// For each device of the reading, the index of its GPU record, or -1 when it has none. By address
// when every device that has a speed gives one (none placed when no card's address is known);
// else by device number (counted among the AMD cards alone for miners that see only those). No
// two devices get the same record.
std::vector<int> placeDevices(const MinerReading& reading, const std::vector<CardSlot>& cards,
                              bool amdOnly);

}  // namespace kolv::minerapi
