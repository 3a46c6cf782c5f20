#include "minerapi/pci_address.h"

#include <charconv>
#include <string>
#include <vector>

#include "util/text.h"

namespace kolv::minerapi {
namespace {

constexpr int64_t kMaxDomain = 0xffffffff;
constexpr int64_t kMaxBus = 0xff;
constexpr int64_t kMaxDevice = 0x1f;
constexpr int64_t kMaxFunction = 7;

std::optional<int64_t> pciNumber(std::string_view text, int base, int64_t max) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max)
    return std::nullopt;
  return v;
}

bool allDecimal(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool partMatches(int64_t a, int64_t b) {
  return a < 0 || b < 0 || a == b;
}

}  // namespace

std::optional<PciAddress> pciBusNumber(int64_t bus) {
  if (bus < 0 || bus > kMaxBus) return std::nullopt;
  PciAddress a;
  a.bus = bus;
  return a;
}

std::optional<PciAddress> parsePciAddress(std::string_view text) {
  text = util::trimSpace(text);
  const auto colons = util::split(text, ":");
  PciAddress a;
  if (colons.size() == 1) {
    const auto bus = pciNumber(text, allDecimal(text) ? 10 : 16, kMaxBus);
    if (!bus) return std::nullopt;
    return pciBusNumber(*bus);
  }
  if (colons.size() > 3) return std::nullopt;
  size_t i = 0;
  if (colons.size() == 3) {
    const auto domain = pciNumber(colons[0], 16, kMaxDomain);
    if (!domain) return std::nullopt;
    a.domain = *domain;
    i = 1;
  }
  const auto bus = pciNumber(colons[i], 16, kMaxBus);
  if (!bus) return std::nullopt;
  a.bus = *bus;
  std::string_view slot = colons[i + 1];
  std::string_view function = "0";
  if (const size_t dot = slot.find('.'); dot != std::string_view::npos) {
    function = slot.substr(dot + 1);
    slot = slot.substr(0, dot);
  }
  const auto device = pciNumber(slot, 16, kMaxDevice);
  const auto fn = pciNumber(function, 16, kMaxFunction);
  if (!device || !fn) return std::nullopt;
  a.device = *device;
  a.function = *fn;
  return a;
}

bool samePciDevice(const PciAddress& miner, const PciAddress& card) {
  return miner.bus >= 0 && miner.bus == card.bus && partMatches(miner.domain, card.domain) &&
         partMatches(miner.device, card.device) && partMatches(miner.function, card.function);
}

}  // namespace kolv::minerapi
