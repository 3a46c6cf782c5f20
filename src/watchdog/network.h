#pragma once

// Whether the rig has a network while the backend is away: the default route's gateway, and a
// cheap check that it answers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::watchdog {

// The gateway of the default IPv4 route with the lowest metric in /proc/net/route's text, as
// "192.168.1.1"; nullopt when there is none.
std::optional<std::string> defaultGateway(std::string_view procNetRoute);

// Whether the kernel's neighbour table (/proc/net/arp's text) holds a resolved entry for ip.
bool neighbourResolved(std::string_view procNetArp, std::string_view ip);

// Whether the default gateway answers: one ICMP echo request (an answer within `wait`), and
// failing that, the gateway's neighbour entry (a router that drops pings still answers ARP; the
// request just sent makes the kernel check the entry). False without a default route.
bool gatewayReachable(const executil::Host& host, std::chrono::milliseconds wait);

}  // namespace kolv::watchdog
