// The AMD card reader's text parsers: the pci.ids lookup and the sysfs and /proc value readers.
// The first byte picks the part. For the lookup, the next eight bytes are the vendor, device and
// subsystem ids (big-endian) and the rest is the database.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "collect/gpu_amd_detail.h"
#include "util/text.h"

namespace {

using namespace kolv;

uint16_t idAt(std::string_view s, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
}

void lookup(std::string_view in, bool withSubsystem) {
  if (in.size() < 8) return;
  const std::string db(in.substr(8));
  std::istringstream stream(db);
  const auto name =
      collect::pciIdsName(stream, idAt(in, 0), idAt(in, 2),
                          withSubsystem ? std::optional<uint16_t>(idAt(in, 4)) : std::nullopt,
                          withSubsystem ? std::optional<uint16_t>(idAt(in, 6)) : std::nullopt);
  if (!name) return;
  fuzz::require(!name->empty(), "pci.ids gave an empty name");
  fuzz::require(util::trimSpace(*name).size() == name->size(), "pci.ids name not trimmed");
  fuzz::require(name->find('\n') == std::string::npos, "pci.ids name spans lines");
  fuzz::require(db.find(*name) != std::string::npos, "pci.ids invented a name");
}

void values(std::string_view in) {
  if (const auto id = collect::parsePCIId(in)) {
    fuzz::require(util::trimSpace(in).size() <= 6, "a PCI id longer than four digits");
  }
  if (const auto busy = collect::parseBusyPercent(in)) {
    fuzz::require(*busy >= 0 && *busy <= 100, "load outside 0-100");
  }
  const size_t nl = in.find('\n');
  const auto fan = nl == std::string_view::npos
                       ? collect::fanPercent(in, std::nullopt)
                       : collect::fanPercent(in.substr(0, nl), in.substr(nl + 1));
  if (fan) fuzz::require(*fan >= 0 && *fan <= 100, "fan outside 0-100");
  collect::parseProcStartTicks(in);
  if (const auto up = collect::parseUptimeSeconds(in)) {
    fuzz::require(std::isfinite(*up) && *up >= 0, "uptime negative or not finite");
  }
  const std::string program = collect::programOfCmdline(in);
  fuzz::require(program.find('\0') == std::string::npos && in.starts_with(program),
                "cmdline program not the first word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  switch (in.selector % 3) {
    case 0:
      lookup(in.rest, true);
      break;
    case 1:
      lookup(in.rest, false);
      break;
    default:
      values(in.rest);
      break;
  }
  return 0;
}
