#pragma once

// PCI bus addresses as miners and drivers print them, so a miner's device can be matched to the
// agent's GPU record whatever form either side uses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kolv::minerapi {

// A device's place on the PCI bus; -1 where the printed form left a part out.
struct PciAddress {
  int64_t domain = -1;
  int64_t bus = -1;
  int64_t device = -1;
  int64_t function = -1;

  bool operator==(const PciAddress&) const = default;
};

// Reads "0000:01:00.0" and nvidia-smi's "00000000:01:00.0", "01:00.0", lolMiner's "1:0.0", "1:0"
// (hexadecimal parts, as lspci prints them) and a bare bus number ("1", "38": decimal, as the
// miners that print only the bus give it; a bare number with hex letters, "0a", is hexadecimal).
// Nullopt for anything else.
std::optional<PciAddress> parsePciAddress(std::string_view text);

// A bus number a miner gives as a JSON number.
std::optional<PciAddress> pciBusNumber(int64_t bus);

// Whether a miner's address names the card: the bus must match, and the domain, device and
// function wherever both sides give them.
bool samePciDevice(const PciAddress& miner, const PciAddress& card);

}  // namespace kolv::minerapi
