// The endpoint and file-server URL parser: whatever it accepts must print as text it accepts
// again with the same meaning, and the form for log lines must not carry the password.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "wire/url.h"

namespace {

using namespace kolv;

// b is a read back of a's printed form. A path without scheme or host is printed behind "./" when
// its first segment holds a colon and behind "/." when it starts with "//", so that it reads as
// neither a scheme nor a host; either prefix names the same place.
bool samePlace(const wire::URL& a, const wire::URL& b) {
  const bool relative = a.scheme.empty() && a.host.empty();
  const bool samePath =
      a.path == b.path || (relative && (b.path == "./" + a.path || b.path == "/." + a.path));
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user &&
         a.password == b.password && a.hasPassword == b.hasPassword && a.host == b.host &&
         samePath && a.rawQuery == b.rawQuery && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  const auto u = wire::parseURL(text, &err);
  if (!u) {
    fuzz::require(!err.empty(), "refused without a reason");
    return 0;
  }
  // Only called for their own faults (bounds, brackets).
  (void)u->hostname();
  (void)u->port();
  (void)u->escapedPath();

  const std::string printed = u->string();
  const auto again = wire::parseURL(printed, &err);
  fuzz::require(again.has_value(), "the printed URL does not parse: " + printed + ": " + err);
  fuzz::require(again->string() == printed, "printing is not stable: " + printed);
  fuzz::require(samePlace(*u, *again), "the printed URL means another place: " + printed);

  if (u->hasPassword && !u->password.empty() && u->password != "xxxxx") {
    const auto shown = wire::parseURL(u->redacted(), nullptr);
    fuzz::require(!shown || shown->password == "xxxxx", "the log form shows the password");
  }
  return 0;
}
