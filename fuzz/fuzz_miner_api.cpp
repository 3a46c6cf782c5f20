// The miners' API answers: every dialect reader behind each request, the HTTP answer parser, the
// bus address parser, and the /proc texts discovery reads. The first byte picks the part (and,
// for the readers, the request).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "minerapi/client.h"
#include "minerapi/dialect.h"
#include "minerapi/discovery.h"
#include "minerapi/pci_address.h"

namespace {

using namespace kolv;
using namespace kolv::minerapi;

void requireSpeed(const std::optional<double>& v) {
  if (v)
    fuzz::require(std::isfinite(*v) && *v >= 0 && *v <= kMaxHashesPerSecond,
                  "a speed outside the plausible range");
}

void requireCount(const std::optional<uint64_t>& v) {
  if (v) fuzz::require(*v <= kMaxShareCount, "a share count outside the plausible range");
}

void readers(uint8_t selector, std::string_view body) {
  const auto& requests = probeRequests();
  const Request request = requests[selector % requests.size()];
  std::string why;
  const auto r = readAnswer(request, body, nullptr, &why);
  if (!r) {
    fuzz::require(!why.empty(), "no reading and no reason");
    return;
  }
  fuzz::require(r->hasFigures(), "a reading without a speed");
  fuzz::require(findDialect(r->dialect) != nullptr, "a reading of an unknown dialect");
  requireSpeed(r->cpuHashesPerSecond);
  requireSpeed(r->totalHashesPerSecond);
  requireCount(r->accepted);
  requireCount(r->rejected);
  for (const auto& d : r->devices) {
    requireSpeed(d.hashesPerSecond);
    requireCount(d.accepted);
    requireCount(d.rejected);
    if (d.bus) fuzz::require(d.bus->bus >= 0 && d.bus->bus <= 0xff, "a bus number out of range");
  }
}

void texts(uint8_t selector, std::string_view text) {
  switch (selector % 4) {
    case 0: {
      bool notHttp = false;
      const auto a = parseHttpAnswer(text, selector & 4, &notHttp);
      fuzz::require(!(a && notHttp), "an answer that is not HTTP");
      if (a) fuzz::require(a->body.size() <= text.size(), "a body longer than the answer");
      break;
    }
    case 1:
      if (const auto a = parsePciAddress(text))
        fuzz::require(a->bus >= 0 && a->bus <= 0xff && a->device <= 0x1f && a->function <= 7,
                      "an address part out of range");
      break;
    case 2:
      for (const auto& l : parseListeners(text, selector & 4))
        fuzz::require(l.at.port != 0 && !l.at.host.empty(), "a listener without an address");
      break;
    default:
      if (const auto e = parseProcStat(text)) fuzz::require(e->comm.size() < text.size(), "comm");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  if (in.selector < 192) {
    readers(in.selector, in.rest);
  } else {
    texts(in.selector, in.rest);
  }
  return 0;
}
