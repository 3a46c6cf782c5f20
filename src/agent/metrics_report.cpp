#include "agent/metrics_report.h"

#include "agent/identity.h"
#include "collect/miner.h"
#include "executil/script_memo.h"
#include "util/log.h"
#include "util/text.h"
#include "version/version.h"

namespace kolv::agent {
namespace {

constexpr auto kTickDeadline = std::chrono::seconds(15);

void putOptional(wire::json& obj, const char* key, const std::optional<double>& v) {
  if (v) obj[key] = wire::number(*v);
}

wire::json gpuJSON(const collect::GPUInfo& g) {
  wire::json o = {{"name", g.name},
                  {"driverVersion", g.driver},
                  {"cudaVersion", g.cuda},
                  {"hashrate", g.hashrate}};
  putOptional(o, "loadPct", g.loadPct);
  putOptional(o, "tempC", g.tempC);
  putOptional(o, "powerW", g.powerW);
  putOptional(o, "fanPct", g.fanPct);
  if (!g.processName.empty()) {
    wire::json p = {{"name", g.processName}};
    if (g.processUpSec) p["uptimeSec"] = *g.processUpSec;
    o["process"] = std::move(p);
  }
  return o;
}

}  // namespace

std::string formatTopProcess(const std::optional<collect::TopProc>& top) {
  if (!top) return "<nil>";
  return "{" + top->name + " " + util::formatOptional(top->cpuPct) + " " +
         util::formatOptional(top->uptimeSec) + "}";
}

MetricsSnapshot collectMetrics(const executil::Host& host) {
  const executil::Deadline deadline = executil::Clock::now() + kTickDeadline;
  // The tick's scripts share their results until it ends; the runner checks the login files once.
  const executil::MemoTick tick(host.memo);
  host.runner->tickStarted(deadline);
  MetricsSnapshot m;
  util::logf("collecting CPU metrics...");
  m.cpuName = collect::CPUModel(host, deadline);
  util::logf("CPU name collected: {}", m.cpuName);
  m.cpuLoad = collect::CPULoad(host, deadline);
  util::logf("CPU load collected: {}", util::formatOptional(m.cpuLoad));
  m.cpuTemp = collect::CPUTemp(host, deadline);
  util::logf("CPU temp collected: {}", util::formatOptional(m.cpuTemp));
  m.cpuPower = collect::CPUPower(host, deadline);
  util::logf("CPU power collected: {}", util::formatOptional(m.cpuPower));
  m.topProcess = collect::TopCPUProcess(host, deadline);
  util::logf("CPU top process collected: {}", formatTopProcess(m.topProcess));
  m.cpuHashrate = collect::CPUHashrateFromLogs(host, std::nullopt);
  util::logf("CPU hashrate collected: {}", util::quote(m.cpuHashrate));
  util::logf("CPU collected: name={}, load={}, temp={}, power={}", m.cpuName,
             util::formatOptional(m.cpuLoad), util::formatOptional(m.cpuTemp),
             util::formatOptional(m.cpuPower));

  util::logf("collecting GPU metrics...");
  m.gpus = collect::GPUs(host, deadline);
  m.gpusCutShort = executil::Clock::now() >= *deadline;
  util::logf("GPUs collected: count={}", m.gpus.size());
  m.minerApi = minerapi::tickReader().fill(host, m.gpus, m.cpuHashrate);

  util::logf("collecting services...");
  m.services = collect::Services(host, deadline);
  util::logf("Services collected: count={}", m.services.size());

  util::logf("collecting network/system info...");
  m.net = collect::Network(host, deadline);
  m.board = collect::MotherBoard(host, deadline);
  m.ram = collect::RAMInfo(host, deadline);
  m.ssd = collect::SSDInfo(host, deadline);
  util::logf("metrics collected: CPU={}, GPUs={}, Services={}", m.cpuName, m.gpus.size(),
             m.services.size());
  return m;
}

wire::json buildMetricsPayload(const MetricsSnapshot& m) {
  wire::json cpu = {{"name", m.cpuName}};
  putOptional(cpu, "loadPct", m.cpuLoad);
  putOptional(cpu, "tempC", m.cpuTemp);
  putOptional(cpu, "powerW", m.cpuPower);
  if (m.topProcess) {
    wire::json top = {{"name", m.topProcess->name}};
    putOptional(top, "cpuPct", m.topProcess->cpuPct);
    if (m.topProcess->uptimeSec) top["uptimeSec"] = *m.topProcess->uptimeSec;
    cpu["topProcess"] = std::move(top);
  }
  if (!m.cpuHashrate.empty()) cpu["hashrate"] = m.cpuHashrate;

  wire::json gpus = wire::json::array();
  for (const auto& g : m.gpus) gpus.push_back(gpuJSON(g));

  wire::json services = wire::json::array();
  for (const auto& s : m.services) {
    services.push_back({{"name", s.name},
                        {"active", s.active},
                        {"uptime", s.uptime},
                        {"description", s.description}});
  }

  return wire::json{
      {"networkStatus", "online"},
      {"agent",
       {{"version", agentSelfVersion()},
        {"buildDate", version::BuildDate},
        {"label", version::Label(agentSelfVersion(), version::BuildDate)},
        {"sha256", agentSelfSHA256()},
        {"variant", "ubuntu"},
        {"updateCapable", true}}},
      {"cpu", std::move(cpu)},
      {"gpu", std::move(gpus)},
      {"services", std::move(services)},
      {"net",
       {{"localIp", m.net.localIP},
        {"mac", m.net.mac},
        {"externalIp", m.net.externalIP},
        {"uptime", m.net.uptime}}},
      {"systemInfo",
       {{"motherboard", {{"manufacturer", m.board.manufacturer}, {"model", m.board.model}}},
        {"ram", {{"model", m.ram.model}, {"total", m.ram.total}, {"used", m.ram.used}}},
        {"ssd",
         {{"model", m.ssd.model},
          {"total", m.ssd.total},
          {"used", m.ssd.used},
          {"free", m.ssd.free}}}}},
  };
}

}  // namespace kolv::agent
