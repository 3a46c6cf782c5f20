#include <array>
#include <charconv>

#include "collect/gpu_amd_detail.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four hex digits at the start of s, as pci.ids writes every id.
std::optional<uint16_t> idAt(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (!isHex(s[i])) return std::nullopt;
  }
  uint16_t v = 0;
  std::from_chars(s.data(), s.data() + 4, v, 16);
  return v;
}

// The name after an id: pci.ids puts two blanks between them.
std::optional<std::string> nameAfter(std::string_view rest) {
  const auto name = util::trimSpace(rest);
  if (name.empty() || rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<uint16_t> parsePCIId(std::string_view text) {
  const auto t = util::trimSpace(text);
  if (t.size() < 3 || t.size() > 6 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) {
    return std::nullopt;
  }
  uint16_t v = 0;
  const auto digits = t.substr(2);
  for (char c : digits) {
    if (!isHex(c)) return std::nullopt;
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  return v;
}

std::optional<std::string> pciIdsName(std::istream& db, uint16_t vendor, uint16_t device,
                                      std::optional<uint16_t> subVendor,
                                      std::optional<uint16_t> subDevice) {
  // The file lists vendors at the left margin, their devices one tab in and each device's
  // subsystems two tabs in; the device classes that follow the vendors start with "C ".
  bool inVendor = false;
  std::optional<std::string> deviceName;
  std::string line;
  while (std::getline(db, line)) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] != '\t') {
      if (inVendor) break;
      const auto id = idAt(l);
      inVendor = id && *id == vendor && l.size() > 4 && (l[4] == ' ' || l[4] == '\t');
      continue;
    }
    // A line of white space only names nothing.
    if (!inVendor || util::trimSpace(l).empty()) continue;
    if (l.size() > 1 && l[1] != '\t') {
      if (deviceName) break;
      const auto id = idAt(l.substr(1));
      if (id && *id == device) {
        deviceName = nameAfter(l.substr(5));
        if (!deviceName) return std::nullopt;
        if (!subVendor || !subDevice) return deviceName;
      }
      continue;
    }
    if (!deviceName) continue;
    // "\t\tvvvv dddd  name"
    const auto sub = l.substr(2);
    const auto sv = idAt(sub);
    const auto sd = sub.size() > 5 && sub[4] == ' ' ? idAt(sub.substr(5)) : std::nullopt;
    if (sv && sd && *sv == *subVendor && *sd == *subDevice) {
      if (auto name = nameAfter(sub.substr(9))) return name;
    }
  }
  return deviceName;
}

}  // namespace kolv::collect
