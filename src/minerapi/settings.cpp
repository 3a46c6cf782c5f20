#include "minerapi/settings.h"

#include <arpa/inet.h>

#include <charconv>

#include "util/text.h"

namespace kolv::minerapi {
namespace {

std::optional<ExplicitEndpoint> parseEntry(std::string_view entry, std::string* why) {
  ExplicitEndpoint out;
  if (const size_t at = entry.find('@'); at != std::string_view::npos) {
    const std::string name = util::toLower(util::trimSpace(entry.substr(0, at)));
    out.dialect = findDialect(name);
    if (out.dialect == nullptr) {
      *why = "unknown miner API dialect " + util::quote(name);
      return std::nullopt;
    }
    entry = util::trimSpace(entry.substr(at + 1));
  }
  std::string_view host, port;
  if (entry.starts_with('[')) {
    const size_t close = entry.find("]:");
    if (close == std::string_view::npos) {
      *why = util::quote(entry) + " is not [address]:port";
      return std::nullopt;
    }
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    const size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.find(':') != colon) {
      *why = util::quote(entry) + " is not host:port";
      return std::nullopt;
    }
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 ||
      p > 65535) {
    *why = "bad port in " + util::quote(entry);
    return std::nullopt;
  }
  out.at.port = static_cast<uint16_t>(p);
  out.at.host = util::equalFold(host, "localhost") ? "127.0.0.1" : std::string(host);
  in6_addr buf{};
  if (::inet_pton(AF_INET, out.at.host.c_str(), &buf) != 1 &&
      ::inet_pton(AF_INET6, out.at.host.c_str(), &buf) != 1) {
    *why = "the host of " + util::quote(entry) + " is not an IP address";
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Settings> parseSettings(std::string_view text, std::string* why) {
  text = util::trimSpace(text);
  Settings s;
  if (text.empty() || util::equalFold(text, "on")) return s;
  if (util::equalFold(text, "off")) {
    s.enabled = false;
    return s;
  }
  for (const auto& piece : util::split(text, ",")) {
    const std::string_view entry = util::trimSpace(piece);
    if (entry.empty()) continue;
    auto e = parseEntry(entry, why);
    if (!e) return std::nullopt;
    s.endpoints.push_back(std::move(*e));
  }
  return s;
}

bool isLoopback(const Endpoint& at) {
  in_addr v4{};
  if (::inet_pton(AF_INET, at.host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, at.host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace kolv::minerapi
