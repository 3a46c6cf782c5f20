#include "watchdog/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::watchdog {
namespace {

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One echo request to addr; true when an echo reply from it arrives within wait.
bool echo(const in_addr& addr, std::chrono::milliseconds wait) {
  // Root has raw sockets; the datagram kind serves where ping sockets are allowed.
  bool raw = true;
  util::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  if (!fd) {
    raw = false;
    fd = util::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP));
  }
  if (!fd) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = addr;
  uint8_t packet[16] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1, 'k', 'o', 'l', 'v', 'w', 'd', 'o', 'g'};
  const uint16_t id = static_cast<uint16_t>(::getpid());
  packet[4] = static_cast<uint8_t>(id >> 8);
  packet[5] = static_cast<uint8_t>(id);
  const uint16_t sum = checksum(packet, sizeof packet);
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum);
  if (::sendto(fd.get(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    size_t off = 0;
    if (raw) {
      off = static_cast<size_t>(buf[0] & 0x0F) * 4;  // a raw socket hands over the IP header
      if (static_cast<size_t>(n) < off + 8) continue;
    }
    if (from.sin_addr.s_addr == addr.s_addr && buf[off] == ICMP_ECHOREPLY) return true;
  }
}

}  // namespace

std::optional<std::string> defaultGateway(std::string_view text) {
  std::optional<std::string> best;
  long bestMetric = 0;
  bool header = true;
  for (const auto& line : util::lines(text)) {
    if (header) {
      header = false;
      continue;
    }
    const auto f = util::fields(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    const unsigned long flags = std::strtoul(f[3].c_str(), nullptr, 16);
    if ((flags & 0x1) == 0 || (flags & 0x2) == 0) continue;  // RTF_UP, RTF_GATEWAY
    if (f[2].size() != 8 || f[2].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    // The kernel prints the address as a host-order number of network-order bytes.
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::strtoul(f[2].c_str(), nullptr, 16));
    const long metric = std::strtol(f[6].c_str(), nullptr, 10);
    if (best && metric >= bestMetric) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) continue;
    best = buf;
    bestMetric = metric;
  }
  return best;
}

bool neighbourResolved(std::string_view text, std::string_view ip) {
  for (const auto& line : util::lines(text)) {
    const auto f = util::fields(line);
    // IP address, HW type, Flags, HW address, Mask, Device
    if (f.size() < 4 || f[0] != ip) continue;
    const unsigned long flags = std::strtoul(f[2].c_str(), nullptr, 16);
    if ((flags & 0x2) != 0 && f[3] != "00:00:00:00:00:00") return true;  // ATF_COM
  }
  return false;
}

bool gatewayReachable(const executil::Host& host, std::chrono::milliseconds wait) {
  const auto routes = util::readFile(host.path("/proc/net/route"));
  if (!routes) return false;
  const auto gw = defaultGateway(*routes);
  if (!gw) return false;
  in_addr addr{};
  if (::inet_pton(AF_INET, gw->c_str(), &addr) != 1) return false;
  if (echo(addr, wait)) return true;
  const auto arp = util::readFile(host.path("/proc/net/arp"));
  return arp && neighbourResolved(*arp, *gw);
}

}  // namespace kolv::watchdog
