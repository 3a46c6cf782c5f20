#include "agent/metrics_exposition.h"

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "agent/identity.h"
#include "util/text.h"
#include "version/version.h"

namespace kolv::agent {
namespace {

struct Family {
  const char* name;
  const char* type;
  const char* help;
};

constexpr Family kAgentInfo{"kolv_agent_info", "gauge",
                            "The agent's build and the machine name it reports as; always 1."};
constexpr Family kConnected{"kolv_backend_connected", "gauge",
                            "Whether the connection to the backend is up (1) or not (0)."};
constexpr Family kReconnects{"kolv_backend_reconnects_total", "counter",
                             "Connections to the backend made again after the first."};
constexpr Family kCommands{"kolv_commands_handled_total", "counter",
                           "Commands from the backend answered since the agent started."};
constexpr Family kReportTime{"kolv_last_report_timestamp_seconds", "gauge",
                             "When the last report was gathered, in seconds since the Unix epoch."};
constexpr Family kCollectTime{"kolv_report_collection_duration_seconds", "gauge",
                              "How long gathering the last report took."};
constexpr Family kCPULoad{"kolv_cpu_load_ratio", "gauge", "CPU load, 0 to 1."};
constexpr Family kCPUTemp{"kolv_cpu_temperature_celsius", "gauge", "CPU temperature."};
constexpr Family kCPUPower{"kolv_cpu_power_watts", "gauge", "CPU package power."};
constexpr Family kCPUHashrate{"kolv_cpu_hashrate_hashes_per_second", "gauge",
                              "The CPU miner's speed from its own log, else from its API."};
constexpr Family kGPUTemp{"kolv_gpu_temperature_celsius", "gauge", "GPU temperature."};
constexpr Family kGPUPower{"kolv_gpu_power_watts", "gauge", "GPU power draw."};
constexpr Family kGPULoad{"kolv_gpu_utilization_ratio", "gauge", "GPU utilisation, 0 to 1."};
constexpr Family kGPUFan{"kolv_gpu_fan_ratio", "gauge", "GPU fan speed, 0 to 1."};
constexpr Family kGPUHashrate{
    "kolv_gpu_hashrate_hashes_per_second", "gauge",
    "The GPU miner's speed for this GPU from its own log, else from its API."};
constexpr Family kGPUAPIHashrate{"kolv_gpu_api_hashrate_hashes_per_second", "gauge",
                                 "The speed a miner's API gives for this GPU."};
constexpr Family kGPUAccepted{
    "kolv_gpu_shares_accepted_total", "counter",
    "Shares of this GPU the pool accepted, as the miner's API counts them."};
constexpr Family kGPURejected{
    "kolv_gpu_shares_rejected_total", "counter",
    "Shares of this GPU the pool rejected, as the miner's API counts them."};
constexpr Family kMinerInfo{
    "kolv_miner_info", "gauge",
    "A miner API the agent reads: its dialect, version and port; always 1."};
constexpr Family kMinerUp{
    "kolv_miner_api_up", "gauge",
    "Whether the miner's API answered the last report's request (1) or not (0)."};
constexpr Family kMinerAccepted{"kolv_miner_shares_accepted_total", "counter",
                                "Shares the pool accepted, as the miner's API counts them."};
constexpr Family kMinerRejected{"kolv_miner_shares_rejected_total", "counter",
                                "Shares the pool rejected, as the miner's API counts them."};
constexpr Family kWatchdogActions{
    "kolv_watchdog_actions_total", "counter",
    "Miner restarts and reboots the local watchdog made since start."};
constexpr Family kWatchdogBelow{"kolv_watchdog_below_floor_seconds", "gauge",
                                "How long the miner's hashrate has been below its watchdog floor."};
constexpr Family kServiceUp{"kolv_service_up", "gauge",
                            "Whether a reported service is active (1) or not (0)."};

using Labels = std::vector<std::pair<const char*, std::string>>;

struct Sample {
  std::string labels;  // "{a=\"x\",b=\"y\"}" or empty
  std::string value;
};

// Label values are UTF-8 with backslash, double quote and line feed escaped.
std::string labelSet(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (const auto& [name, raw] : labels) {
    if (out.size() > 1) out += ',';
    out += name;
    out += "=\"";
    for (const char c : util::toValidUTF8(raw)) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string number(double v) {
  return fmt::format("{}", v);
}

class Writer {
 public:
  void add(const Family& f, std::vector<Sample> samples) {
    if (samples.empty()) return;
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    for (const auto& s : samples) out_ += fmt::format("{}{} {}\n", f.name, s.labels, s.value);
  }

  void one(const Family& f, std::optional<double> v, const Labels& labels = {}) {
    if (v) add(f, {{labelSet(labels), number(*v)}});
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::optional<double> ratio(const std::optional<double>& pct) {
  if (!pct) return std::nullopt;
  return *pct / 100;
}

// One sample per GPU that has the figure, labelled with its place in the report and its name.
std::vector<Sample> perGPU(const std::vector<collect::GPUInfo>& gpus,
                           std::optional<double> (*figure)(const collect::GPUInfo&)) {
  std::vector<Sample> out;
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (const auto v = figure(gpus[i])) {
      out.push_back({labelSet({{"gpu", std::to_string(i)}, {"name", gpus[i].name}}), number(*v)});
    }
  }
  return out;
}

// The miners' API figures: per GPU (labelled as the other GPU series) and per API.
void addMinerAPI(Writer& w, const MetricsSnapshot& r) {
  const auto& api = r.minerApi;
  std::vector<Sample> rate, acc, rej;
  for (size_t i = 0; i < api.gpus.size() && i < r.gpus.size(); ++i) {
    const std::string labels = labelSet({{"gpu", std::to_string(i)}, {"name", r.gpus[i].name}});
    const auto& g = api.gpus[i];
    if (g.hashesPerSecond) rate.push_back({labels, number(*g.hashesPerSecond)});
    if (g.accepted) acc.push_back({labels, std::to_string(*g.accepted)});
    if (g.rejected) rej.push_back({labels, std::to_string(*g.rejected)});
  }
  w.add(kGPUAPIHashrate, std::move(rate));
  w.add(kGPUAccepted, std::move(acc));
  w.add(kGPURejected, std::move(rej));
  std::vector<Sample> info, up, macc, mrej;
  for (const auto& m : api.miners) {
    const Labels id = {{"dialect", m.dialect}, {"endpoint", m.at.text()}};
    info.push_back({labelSet({{"dialect", m.dialect},
                              {"endpoint", m.at.text()},
                              {"port", std::to_string(m.at.port)},
                              {"version", m.version}}),
                    "1"});
    up.push_back({labelSet(id), m.up ? "1" : "0"});
    if (m.accepted) macc.push_back({labelSet(id), std::to_string(*m.accepted)});
    if (m.rejected) mrej.push_back({labelSet(id), std::to_string(*m.rejected)});
  }
  w.add(kMinerInfo, std::move(info));
  w.add(kMinerUp, std::move(up));
  w.add(kMinerAccepted, std::move(macc));
  w.add(kMinerRejected, std::move(mrej));
}

}  // namespace

std::string formatExposition(const BoardView& view) {
  Writer w;
  w.add(kAgentInfo, {{labelSet({{"machine", view.machine},
                                {"version", agentSelfVersion()},
                                {"build_date", version::BuildDate},
                                {"variant", "ubuntu"}}),
                      "1"}});
  w.one(kConnected, view.connected ? 1 : 0);
  w.add(kReconnects, {{"", std::to_string(view.reconnects)}});
  w.add(kCommands, {{"", std::to_string(view.commands)}});
  if (view.watchdog) {
    const auto& wd = *view.watchdog;
    w.add(kWatchdogActions, {{labelSet({{"action", "restart"}}), std::to_string(wd.restarts)},
                             {labelSet({{"action", "reboot"}}), std::to_string(wd.reboots)}});
    std::vector<Sample> below;
    if (wd.gpuBelowSeconds)
      below.push_back({labelSet({{"miner", "gpu"}}), number(*wd.gpuBelowSeconds)});
    if (wd.cpuBelowSeconds)
      below.push_back({labelSet({{"miner", "cpu"}}), number(*wd.cpuBelowSeconds)});
    w.add(kWatchdogBelow, std::move(below));
  }
  if (!view.report) return w.take();

  const MetricsSnapshot& r = *view.report;
  // Whole milliseconds since the Unix epoch (system_clock's), divided once: the shortest form then
  // shows no rounding noise from the clock's nanoseconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(view.reportTime.time_since_epoch());
  w.one(kReportTime, static_cast<double>(ms.count()) / 1000);
  w.one(kCollectTime, view.collectDuration.count());
  w.one(kCPULoad, ratio(r.cpuLoad));
  w.one(kCPUTemp, r.cpuTemp);
  w.one(kCPUPower, r.cpuPower);
  w.one(kCPUHashrate, hashesPerSecond(r.cpuHashrate));
  w.add(kGPUTemp, perGPU(r.gpus, [](const collect::GPUInfo& g) { return g.tempC; }));
  w.add(kGPUPower, perGPU(r.gpus, [](const collect::GPUInfo& g) { return g.powerW; }));
  w.add(kGPULoad, perGPU(r.gpus, [](const collect::GPUInfo& g) { return ratio(g.loadPct); }));
  w.add(kGPUFan, perGPU(r.gpus, [](const collect::GPUInfo& g) { return ratio(g.fanPct); }));
  w.add(kGPUHashrate,
        perGPU(r.gpus, [](const collect::GPUInfo& g) { return hashesPerSecond(g.hashrate); }));
  addMinerAPI(w, r);
  std::vector<Sample> services;
  std::set<std::string_view> seen;
  for (const auto& s : r.services) {
    // The reader's placeholder for "no services could be read" is not a service, and a repeated
    // series would make the scraper refuse the whole page.
    if (s.name == "N/A" || !seen.insert(s.name).second) continue;
    services.push_back({labelSet({{"name", s.name}}), s.active ? "1" : "0"});
  }
  w.add(kServiceUp, std::move(services));
  return w.take();
}

}  // namespace kolv::agent
