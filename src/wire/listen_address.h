#pragma once

// The address a local listener binds to, as an owner writes it: "9100" or ":9100" (loopback only),
// "127.0.0.1:9100", "0.0.0.0:9100", "[::1]:9100", "localhost:9100". A port alone never means every
// interface: a listener reaches the network only when its owner writes a network address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::wire {

struct ListenAddress {
  std::string ip;     // a numeric IPv4 or IPv6 address, without brackets
  uint16_t port = 0;  // 0 asks the system for a free port

  // "ip:port", IPv6 in brackets.
  std::string string() const;
};

// Reads an address; on failure returns nullopt and sets err (when given) to the reason alone.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* err);

}  // namespace kolv::wire
