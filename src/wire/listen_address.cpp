#include "wire/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

#include "util/text.h"

namespace kolv::wire {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isNumericIP(const std::string& ip, bool v6) {
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) == 1;
}

}  // namespace

std::string ListenAddress::string() const {
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(port);
}

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* err) {
  const auto fail = [&](const std::string& why) -> std::optional<ListenAddress> {
    if (err) *err = why;
    return std::nullopt;
  };
  text = util::trimSpace(text);
  ListenAddress out;
  std::string_view host, port;
  if (const size_t colon = text.rfind(':'); colon == std::string_view::npos) {
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto p = parsePort(port);
  if (!p) return fail("the port must be a number from 0 to 65535");
  out.port = *p;
  if (host.empty() || util::equalFold(host, "localhost")) {
    out.ip = kLoopback;
    return out;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  out.ip = std::string(host);
  if (!isNumericIP(out.ip, bracketed)) {
    return fail(bracketed
                    ? "not an IPv6 address"
                    : "the host must be a numeric IP address (IPv6 in brackets) or localhost");
  }
  return out;
}

}  // namespace kolv::wire
