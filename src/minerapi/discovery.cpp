#include "minerapi/discovery.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "collect/gpu_amd_detail.h"
#include "collect/host_files.h"
#include "collect/own_processes.h"
#include "util/text.h"

namespace kolv::minerapi {
namespace {

// The miners whose APIs the agent knows, and the GPU and CPU miner profiles it resolves, by the
// name their processes run under (lower case, contained in the process name). GMiner's binary is
// plainly "miner", matched whole.
constexpr std::array<std::string_view, 13> kMinerNames = {
    "xmrig", "lolminer",     "t-rex", "trex",  "gminer",  "nbminer", "srbminer",
    "rigel", "teamredminer", "pearl", "alpha", "dragonx", "bzminer"};
constexpr size_t kCommBytes = 15;
constexpr std::string_view kListenState = "0A";

template <typename T>
std::optional<T> decimalOf(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> hexWord(std::string_view s) {
  uint32_t v = 0;
  if (s.size() != 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The bytes of a /proc address word: the kernel prints each 32-bit word in host order.
std::array<uint8_t, 4> wordBytes(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

std::string dottedV4(const std::array<uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The address to connect to for a listener bound to the /proc address text, or empty when it is
// bound to neither loopback nor every address.
std::string loopbackFor(std::string_view addr, bool v6) {
  if (!v6) {
    const auto w = hexWord(addr);
    if (!w) return {};
    if (*w == 0) return "127.0.0.1";
    const auto b = wordBytes(*w);
    return b[0] == 127 ? dottedV4(b) : std::string();
  }
  if (addr.size() != 32) return {};
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 4; ++i) {
    const auto w = hexWord(addr.substr(i * 8, 8));
    if (!w) return {};
    const auto wb = wordBytes(*w);
    std::copy(wb.begin(), wb.end(), b.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  const bool zeroHead = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zeroHead && std::all_of(b.begin() + 10, b.end(), [](uint8_t x) { return x == 0; }))
    return "::1";
  if (zeroHead && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)
    return "::1";
  // An IPv4 address mapped into IPv6 (::ffff:127.0.0.1).
  if (zeroHead && b[10] == 0xff && b[11] == 0xff) {
    if (b[12] == 127) return dottedV4({b[12], b[13], b[14], b[15]});
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) return "127.0.0.1";
  }
  return {};
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(base.substr(0, kCommBytes));
}

}  // namespace

std::optional<ProcessEntry> parseProcStat(std::string_view stat) {
  const size_t open = stat.find(" (");
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessEntry e;
  const auto pid = decimalOf<int64_t>(stat.substr(0, open));
  if (!pid) return std::nullopt;
  e.pid = *pid;
  e.comm = std::string(stat.substr(open + 2, close - open - 2));
  // The fields after the name are read as the other /proc readers read them.
  const auto ppid = collect::parentFromStat(stat);
  const auto start = collect::parseProcStartTicks(stat);
  if (!ppid || !start) return std::nullopt;
  e.ppid = *ppid;
  e.startTicks = *start;
  return e;
}

std::optional<ProcessEntry> readProcess(const executil::Host& host, int64_t pid) {
  const auto stat = collect::readHostFile(host, "/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;  // ended meanwhile
  return parseProcStat(*stat);
}

const std::vector<ProcessEntry>& ProcessTable::refresh(const executil::Host& host,
                                                       Clock::time_point now) {
  const bool full = now >= fullAt_;
  if (full) fullAt_ = now + kFullScanEvery;
  std::map<int64_t, ProcessEntry> next;
  for (const int64_t pid : collect::listProcessIds(host)) {
    const auto known = byPid_.find(pid);
    if (!full && known != byPid_.end()) {
      next.emplace(pid, std::move(known->second));
    } else if (auto e = readProcess(host, pid)) {
      next.emplace(pid, std::move(*e));
    }
  }
  byPid_ = std::move(next);
  list_.clear();
  for (const auto& [pid, e] : byPid_) list_.push_back(e);
  return list_;
}

bool looksLikeMiner(std::string_view comm, const std::vector<std::string>& gpuProcessNames) {
  const std::string lower = util::toLower(comm);
  if (lower == "miner") return true;
  for (const auto name : kMinerNames)
    if (lower.find(name) != std::string::npos) return true;
  for (const auto& p : gpuProcessNames)
    if (!p.empty() && baseName(p) == comm) return true;
  return false;
}

std::vector<Listener> parseListeners(std::string_view text, bool v6) {
  std::vector<Listener> out;
  for (const auto& line : util::lines(text)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto f = util::fields(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    const size_t colon = f[1].find(':');
    if (colon == std::string::npos) continue;
    const auto port = hexWord(std::string(8 - std::min<size_t>(8, f[1].size() - colon - 1), '0') +
                              f[1].substr(colon + 1));
    const auto inode = decimalOf<uint64_t>(f[9]);
    if (!port || *port == 0 || *port > 65535 || !inode || *inode == 0) continue;
    std::string host = loopbackFor(std::string_view(f[1]).substr(0, colon), v6);
    if (host.empty()) continue;
    out.push_back({*inode, Endpoint{std::move(host), static_cast<uint16_t>(*port)}});
  }
  return out;
}

std::vector<uint64_t> socketInodes(const executil::Host& host, int64_t pid) {
  std::vector<uint64_t> out;
  constexpr std::string_view kSocket = "socket:[";
  for (const auto& target : collect::descriptorTargets(host, pid)) {
    if (!target.starts_with(kSocket) || !target.ends_with(']')) continue;
    if (const auto inode = decimalOf<uint64_t>(
            std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1)))
      out.push_back(*inode);
  }
  return out;
}

std::vector<Endpoint> listeningEndpoints(const executil::Host& host,
                                         const std::vector<int64_t>& pids) {
  std::set<uint64_t> inodes;
  for (const int64_t pid : pids) {
    const auto own = socketInodes(host, pid);
    inodes.insert(own.begin(), own.end());
  }
  std::vector<Endpoint> out;
  if (inodes.empty() || pids.empty()) return out;
  const std::string net = "/proc/" + std::to_string(pids.front()) + "/net/";
  for (const bool v6 : {false, true}) {
    const auto text = collect::readHostFile(host, net + (v6 ? "tcp6" : "tcp"));
    if (!text) continue;
    for (auto& l : parseListeners(*text, v6)) {
      if (inodes.count(l.inode) != 0 && std::find(out.begin(), out.end(), l.at) == out.end())
        out.push_back(std::move(l.at));
    }
  }
  return out;
}

}  // namespace kolv::minerapi
