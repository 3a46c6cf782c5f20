#include "collect/sys.h"

#include <charconv>
#include <cstdlib>

#include "collect/script.h"
#include "collect/sys_detail.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

// The public address is asked of a web service; its answer is good for a while.
constexpr auto kExternalIPAge = std::chrono::minutes(10);

constexpr const char* kLocalIP = "hostname -I | awk '{print $1}'";
constexpr const char* kMAC =
    "ip link show $(ip route | grep default | awk '{print $5}') | awk '/ether/ {print $2}'";
constexpr const char* kUptime = R"(awk '{printf "%.0f",$1}' /proc/uptime)";
constexpr const char* kBoardManufacturer = "sudo dmidecode -t 2 | grep Manufacturer | cut -d: -f2";
constexpr const char* kBoardModel = R"(sudo dmidecode -t 2 | grep "Product Name" | cut -d: -f2)";
constexpr const char* kRAMModel =
    "\nsudo dmidecode -t memory | awk '/Memory Device/,/^$/ {if ($1==\"Manufacturer:\") "
    "manufacturer=$2; if ($1==\"Part\"){part=$3; if (manufacturer!=\"\" && part!=\"\"){print "
    "manufacturer\" \"part; exit}}}'";
constexpr const char* kRAMTotal = "free -h | awk '/^Mem:/ {print $2}' | sed 's/Gi/GB/'";
constexpr const char* kRAMUsed = "free -h | awk '/^Mem:/ {print $3}' | sed 's/Gi/GB/'";
// A partition, an LVM volume or a RAID set has no model of its own: lsblk lists the root device
// and everything under it (-s), and the first model found is the disk's.
constexpr const char* kDiskModel = "lsblk -sPo MODEL $(df / | awk 'NR==2 {print $1}')";
constexpr const char* kDiskSizes = R"(df -h / | awk 'NR==2 {print $2" "$3" "$4}')";

}  // namespace

std::string formatUptime(std::string_view seconds) {
  const auto t = util::trimSpace(seconds);
  return t.empty() ? "N/A" : std::string(t) + "s";
}

std::string externalIPHost() {
  const char* env = std::getenv("KOLV_EXTERNAL_IP_HOST");
  return env && *env ? env : KOLV_EXTERNAL_IP_HOST;
}

NetInfo Network(const executil::Host& host, const executil::Deadline& deadline) {
  NetInfo n;
  n.localIP = runScriptTrimmed(host, deadline, 1s, kLocalIP);
  n.mac = runScriptTrimmed(host, deadline, 1s, kMAC);
  // The host comes from the environment, so it goes into the command line as one quoted word.
  n.externalIP = runScriptKeptTrimmed(host, deadline, 1500ms,
                                      "curl -s --max-time 1 " + util::shellQuote(externalIPHost()),
                                      {}, kExternalIPAge);
  n.uptime = formatUptime(runScript(host, deadline, 1s, kUptime));
  return n;
}

Motherboard MotherBoard(const executil::Host& host, const executil::Deadline& deadline) {
  return Motherboard{
      runScriptKeptTrimmed(host, deadline, 1500ms, asRoot(kBoardManufacturer), "dmidecode"),
      runScriptKeptTrimmed(host, deadline, 1500ms, asRoot(kBoardModel), "dmidecode")};
}

RAM RAMInfo(const executil::Host& host, const executil::Deadline& deadline) {
  return RAM{runScriptKeptTrimmed(host, deadline, 2s, asRoot(kRAMModel), "dmidecode"),
             runScriptKeptTrimmed(host, deadline, 1s, kRAMTotal),
             runScriptTrimmed(host, deadline, 1s, kRAMUsed)};
}

std::string modelFromLsblkPairs(std::string_view pairs) {
  constexpr std::string_view kKey = "MODEL=\"";
  for (const auto& line : util::lines(pairs)) {
    const size_t at = line.find(kKey);
    if (at == std::string::npos) continue;
    const size_t start = at + kKey.size();
    const size_t end = line.find('"', start);
    if (end == std::string::npos) continue;
    // lsblk writes unsafe bytes (a quote, a backslash, control bytes) as \xNN.
    std::string model;
    for (size_t i = start; i < end; ++i) {
      if (line[i] == '\\' && i + 3 < end && line[i + 1] == 'x') {
        const auto hex = std::string_view(line).substr(i + 2, 2);
        unsigned value = 0;
        const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (r.ec == std::errc() && r.ptr == hex.data() + hex.size()) {
          model.push_back(static_cast<char>(value));
          i += 3;
          continue;
        }
      }
      model.push_back(line[i]);
    }
    const auto trimmed = util::trimSpace(model);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

SSD SSDInfo(const executil::Host& host, const executil::Deadline& deadline) {
  SSD s;
  s.model = modelFromLsblkPairs(runScriptKept(host, deadline, 1500ms, kDiskModel));
  // Devices without a model are no reading to keep.
  if (s.model.empty()) forgetKept(host, kDiskModel);
  const auto words = util::fields(runScript(host, deadline, 1500ms, kDiskSizes));
  if (words.size() >= 3) {
    s.total = words[0];
    s.used = words[1];
    s.free = words[2];
  }
  return s;
}

}  // namespace kolv::collect
