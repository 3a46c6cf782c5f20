#include "minerapi/placement.h"

#include <algorithm>

namespace kolv::minerapi {

std::vector<int> placeDevices(const MinerReading& reading, const std::vector<CardSlot>& cards,
                              bool amdOnly) {
  std::vector<int> out(reading.devices.size(), -1);
  std::vector<bool> taken(cards.size(), false);
  const bool devicesHaveAddresses = std::all_of(
      reading.devices.begin(), reading.devices.end(),
      [](const DeviceFigure& d) { return d.bus.has_value() || !d.hashesPerSecond.has_value(); });
  const bool cardsHaveAddresses =
      std::any_of(cards.begin(), cards.end(), [](const CardSlot& c) { return c.bus.has_value(); });
  const auto claim = [&](size_t device, size_t card) {
    if (taken[card]) return;
    taken[card] = true;
    out[device] = static_cast<int>(card);
  };
  // Addresses the cards cannot be matched to (nvidia-smi could not tell its cards'): placing by
  // number could put a speed on the wrong card, so nothing is placed.
  if (devicesHaveAddresses && !cardsHaveAddresses) return out;
  if (devicesHaveAddresses) {
    for (size_t d = 0; d < reading.devices.size(); ++d) {
      if (!reading.devices[d].bus) continue;
      for (size_t c = 0; c < cards.size(); ++c) {
        if (cards[c].bus && samePciDevice(*reading.devices[d].bus, *cards[c].bus)) {
          claim(d, c);
          break;
        }
      }
    }
    return out;
  }
  std::vector<size_t> eligible;
  for (size_t c = 0; c < cards.size(); ++c)
    if (!amdOnly || cards[c].amd) eligible.push_back(c);
  for (size_t d = 0; d < reading.devices.size(); ++d) {
    const size_t n = reading.devices[d].index;
    if (n < eligible.size()) claim(d, eligible[n]);
  }
  return out;
}

}  // namespace kolv::minerapi
