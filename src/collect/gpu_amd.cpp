#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "collect/cpu_detail.h"
#include "collect/gpu_amd_detail.h"
#include "collect/host_files.h"
#include "collect/reading.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

constexpr uint16_t kAMDVendor = 0x1002;
constexpr double kFullPwm = 255;  // hwmon's pwm scale when the driver publishes no pwm1_max

// pciutils installs the database at the first path, hwdata (Fedora, newer Debian) at the second.
constexpr std::array<std::string_view, 2> kPCIIdsPaths{"/usr/share/misc/pci.ids",
                                                       "/usr/share/hwdata/pci.ids"};

// "card0", never "card0-DP-1" (a connector) or "renderD128".
bool isCardEntry(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last component of a symbolic link's target, or "" when it is no readable link.
std::string linkTargetName(const executil::Host& host, const std::string& path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(host.path(path), ec);
  return ec ? std::string() : target.filename().string();
}

std::optional<uint16_t> readPCIId(const executil::Host& host, const std::string& path) {
  const auto text = readHostFile(host, path);
  return text ? parsePCIId(*text) : std::nullopt;
}

std::optional<std::string> nameFromPCIIds(const executil::Host& host, uint16_t device,
                                          std::optional<uint16_t> subVendor,
                                          std::optional<uint16_t> subDevice) {
  for (const auto path : kPCIIdsPaths) {
    std::ifstream db(host.path(path));
    if (!db) continue;
    return pciIdsName(db, kAMDVendor, device, subVendor, subDevice);
  }
  return std::nullopt;
}

std::string cardName(const executil::Host& host, const std::string& dev) {
  const auto deviceText = readHostFileTrimmed(host, dev + "/device");
  const auto device = deviceText ? parsePCIId(*deviceText) : std::nullopt;
  if (device) {
    auto name = nameFromPCIIds(host, *device, readPCIId(host, dev + "/subsystem_vendor"),
                               readPCIId(host, dev + "/subsystem_device"));
    if (name) return std::move(*name);
  }
  if (auto product = readHostFileTrimmed(host, dev + "/product_name");
      product && !product->empty()) {
    return std::move(*product);
  }
  return device ? "AMD GPU " + *deviceText : "AMD GPU";
}

}  // namespace

std::optional<double> parseBusyPercent(std::string_view text) {
  const auto v = util::parseInt(util::trimSpace(text));
  if (!v || *v < 0 || *v > 100) return std::nullopt;
  return static_cast<double>(*v);
}

std::optional<double> fanPercent(std::string_view pwm, std::optional<std::string_view> pwmMax) {
  const auto duty = util::parseInt(util::trimSpace(pwm));
  double max = kFullPwm;
  if (pwmMax) {
    const auto m = util::parseInt(util::trimSpace(*pwmMax));
    if (!m || *m <= 0) return std::nullopt;
    max = static_cast<double>(*m);
  }
  if (!duty || *duty < 0 || static_cast<double>(*duty) > max) return std::nullopt;
  return static_cast<double>(*duty) * 100 / max;
}

std::vector<AMDCard> findAMDCards(const executil::Host& host) {
  std::vector<AMDCard> cards;
  for (auto& dir : listHostDir(host, "/sys/class/drm", "card")) {
    if (!isCardEntry(dir.substr(dir.rfind('/') + 1))) continue;
    const std::string dev = dir + "/device";
    if (readPCIId(host, dev + "/vendor") != kAMDVendor) continue;
    // The older radeon driver also drives AMD cards but publishes none of these files.
    if (linkTargetName(host, dev + "/driver") != "amdgpu") continue;
    AMDCard card;
    card.busAddress = linkTargetName(host, dev);
    for (const auto& node : listHostDir(host, dev + "/drm", "")) {
      const auto name = std::string_view(node).substr(node.rfind('/') + 1);
      if (isCardEntry(name) || name.starts_with("renderD"))
        card.nodes.push_back("/dev/dri/" + std::string(name));
    }
    card.dir = std::move(dir);
    cards.push_back(std::move(card));
  }
  // Fixed-width lower-case hex, so byte order is bus order.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const AMDCard& a, const AMDCard& b) { return a.busAddress < b.busAddress; });
  return cards;
}

GPUInfo readAMDCard(const executil::Host& host, const AMDCard& card) {
  const std::string dev = card.dir + "/device";
  GPUInfo g;
  g.name = cardName(host, dev);
  const auto busy = readHostFile(host, dev + "/gpu_busy_percent");
  if (busy) g.loadPct = parseBusyPercent(*busy);
  const auto hwmons = listHostDir(host, dev + "/hwmon", "hwmon");
  if (hwmons.empty()) {
    // Every amdgpu card has both while the driver can reach it.
    g.lost = !busy;
    return g;
  }
  const std::string& hw = hwmons.front();
  g.tempC = firstSysfsReading(host, hw, {"temp1_input"}, 1000, kMaxCardTempC);
  // power1_average is the driver's own smoothing; kernels from 6.6 publish only power1_input.
  g.powerW = firstSysfsReading(host, hw, {"power1_average", "power1_input"}, 1e6, kMaxCardPowerW);
  if (const auto pwm = readHostFile(host, hw + "/pwm1")) {
    const auto max = readHostFile(host, hw + "/pwm1_max");
    g.fanPct = fanPercent(*pwm, max ? std::optional<std::string_view>(*max) : std::nullopt);
  }
  return g;
}

std::string amdDriverVersion(const executil::Host& host) {
  // Only the packaged amdgpu-dkms module has a version; the in-kernel driver is the kernel's.
  if (auto v = readHostFileTrimmed(host, "/sys/module/amdgpu/version"); v && !v->empty()) return *v;
  return readHostFileTrimmed(host, "/proc/sys/kernel/osrelease").value_or("");
}

std::vector<GPUInfo> amdGPUs(const executil::Host& host) {
  const auto cards = findAMDCards(host);
  if (cards.empty()) return {};
  const std::string driver = amdDriverVersion(host);
  const auto clients = drmClients(host, cards);
  std::vector<GPUInfo> gpus;
  gpus.reserve(cards.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    GPUInfo g = readAMDCard(host, cards[i]);
    g.driver = driver;
    g.busAddress = cards[i].busAddress;
    if (!clients[i].name.empty()) {
      g.processName = clients[i].name;
      g.processUpSec = clients[i].upSec;
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

}  // namespace kolv::collect
