#include "collect/gpu.h"

#include <algorithm>
#include <array>

#include "collect/gpu_amd_detail.h"
#include "collect/gpu_detail.h"
#include "collect/host_files.h"
#include "collect/miner.h"
#include "collect/script.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNamesQuery = "LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader";
constexpr const char* kStatsQuery =
    "LC_ALL=C nvidia-smi "
    "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed "
    "--format=csv,noheader,nounits";
constexpr const char* kDriverQuery = "nvidia-smi --query-gpu=driver_version --format=csv,noheader";
constexpr const char* kCUDAQuery =
    R"(nvidia-smi | grep "CUDA Version" | sed -E 's/.*CUDA Version[: ]+([0-9.]+).*/\1/')";

// The driver's folder of the cards, one entry per bus address.
constexpr std::string_view kNvidiaBusDir = "/proc/driver/nvidia/gpus";

// Desktop processes that hold a GPU context without mining.
constexpr std::array<const char*, 3> kDesktopProcesses = {
    "/usr/lib/xorg/Xorg", "gnome-remote-desktop", "/usr/bin/gnome-shell"};

std::string computeAppsQuery(size_t index) {
  return "LC_ALL=C nvidia-smi -i " + std::to_string(index) +
         " --query-compute-apps=process_name --format=csv,noheader";
}

// Whether a line nvidia-smi printed for a card says the driver lost it: "[GPU is lost]" in place
// of a figure, or "Unable to determine the device handle for GPU...: Unknown Error".
bool saysLost(std::string_view line) {
  return line.find("GPU is lost") != std::string_view::npos ||
         line.find("Unknown Error") != std::string_view::npos;
}

// Seconds since the newest process whose command line matches the program's base name started.
std::optional<int64_t> processAge(const executil::Host& host, const executil::Deadline& deadline,
                                  const std::string& processName) {
  const size_t slash = processName.rfind('/');
  const std::string base = slash == std::string::npos ? processName : processName.substr(slash + 1);
  // "--" keeps a name that starts with "-" from being read as a pgrep option.
  const std::string pid =
      runScriptTrimmed(host, deadline, 1s, "pgrep -f -- " + util::shellQuote(base) + " | head -n1");
  if (pid.empty()) return std::nullopt;
  const std::string age = runScriptTrimmed(host, deadline, 1s, "ps -o etimes= -p " + pid);
  return util::parseInt(age);
}

}  // namespace

std::vector<std::string> splitNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : util::split(text, "\n")) {
    const auto t = util::trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> splitCSV(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& piece : util::split(line, ",")) out.emplace_back(util::trimSpace(piece));
  return out;
}

std::optional<double> parseFloatPtr(std::string_view text) {
  return util::parseFiniteFloat(util::trimSpace(text));
}

std::string firstNonExcluded(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const bool excluded = std::any_of(kDesktopProcesses.begin(), kDesktopProcesses.end(),
                                      [&](const char* ex) { return name.find(ex) != name.npos; });
    if (!excluded) return name;
  }
  return {};
}

std::string pick(const std::vector<std::string>& list, size_t i, const std::string& def) {
  return i < list.size() ? std::string(util::trimSpace(list[i])) : def;
}

namespace {

// True when the cards are not the ones the kept names describe: the statistics list another
// number of cards, or the driver lists other bus addresses than last time.
bool cardsChanged(const executil::Host& host, size_t names, size_t stats) {
  const bool busChanged = keptFactChanged(host, std::string(kNvidiaBusDir),
                                          util::join(listHostDir(host, kNvidiaBusDir, ""), " "));
  return busChanged || (stats > 0 && stats != names);
}

std::vector<GPUInfo> nvidiaGPUs(const executil::Host& host, const executil::Deadline& deadline) {
  std::string namesOut = runScriptKept(host, deadline, 1500ms, kNamesQuery, "nvidia-smi");
  if (util::trimSpace(namesOut).empty()) return {};
  auto names = splitNonEmpty(namesOut);
  const auto stats = splitNonEmpty(runScript(host, deadline, 1500ms, kStatsQuery));
  if (keepsFacts(host) && cardsChanged(host, names.size(), stats.size())) {
    for (const char* fact : {kNamesQuery, kDriverQuery, kCUDAQuery}) forgetKept(host, fact);
    namesOut = runScriptKept(host, deadline, 1500ms, kNamesQuery, "nvidia-smi");
    if (util::trimSpace(namesOut).empty()) return {};
    names = splitNonEmpty(namesOut);
  }
  const auto driverLines = splitNonEmpty(runScriptKept(host, deadline, 1s, kDriverQuery));
  const std::string cuda = runScriptKeptTrimmed(host, deadline, 1s, kCUDAQuery);

  const size_t count = std::max(names.size(), stats.size());
  std::vector<GPUInfo> gpus;
  gpus.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    GPUInfo g;
    g.name = pick(names, i, "N/A");
    g.nvidia = true;
    if (i < stats.size()) {
      const auto f = splitCSV(stats[i]);
      if (f.size() >= 4) {
        g.loadPct = parseFloatPtr(f[0]);
        g.tempC = parseFloatPtr(f[1]);
        g.powerW = parseFloatPtr(f[2]);
        g.fanPct = parseFloatPtr(f[3]);
      }
    }
    if (i < driverLines.size()) g.driver = std::string(util::trimSpace(driverLines[i]));
    g.cuda = cuda;
    g.lost = saysLost(pick(names, i, "")) || (i < stats.size() && saysLost(stats[i]));
    const std::string proc =
        firstNonExcluded(splitNonEmpty(runScript(host, deadline, 1s, computeAppsQuery(i))));
    if (!proc.empty()) {
      g.processName = proc;
      g.processUpSec = processAge(host, deadline, proc);
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

}  // namespace

std::vector<GPUInfo> GPUs(const executil::Host& host, const executil::Deadline& deadline) {
  std::vector<GPUInfo> gpus = nvidiaGPUs(host, deadline);
  // AMD cards follow in bus order, which is how miners number them on an AMD-only rig.
  auto amd = amdGPUs(host);
  gpus.insert(gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  if (gpus.empty()) return gpus;

  const auto rates = GPUHashratesFromLogs(host, deadline, static_cast<int>(gpus.size()));
  for (size_t i = 0; i < gpus.size(); ++i) {
    const auto it = rates.find(static_cast<int64_t>(i));
    if (it != rates.end() && !it->second.empty()) gpus[i].hashrate = it->second;
  }
  return gpus;
}

}  // namespace kolv::collect
