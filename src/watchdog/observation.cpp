#include "watchdog/observation.h"

#include "collect/hashrate_parse.h"
#include "util/text.h"

namespace kolv::watchdog {
namespace {

// The CPU miners the agent knows: one of them on top of the CPU runs, figure or not.
bool isCpuMiner(const std::optional<collect::TopProc>& top) {
  if (!top) return false;
  const std::string name = util::toLower(top->name);
  return name.find("xmrig") != std::string::npos || name.find("dragonx") != std::string::npos;
}

}  // namespace

Observation observationOf(const std::vector<collect::GPUInfo>& gpus, const std::string& cpuHashrate,
                          const std::optional<collect::TopProc>& topProcess, bool gpusCutShort) {
  Observation o;
  o.gpusCutShort = gpusCutShort;
  o.gpuCount = gpus.size();
  for (const auto& g : gpus) {
    if (g.lost) ++o.lostGpus;
    if (const auto v = collect::hashesPerSecond(g.hashrate)) o.gpuRate = o.gpuRate.value_or(0) + *v;
    if (!g.processName.empty()) {
      o.gpuMinerRunning = true;
      if (g.processUpSec && *g.processUpSec >= 0) {
        const std::chrono::seconds age(*g.processUpSec);
        if (!o.gpuMinerAge || age < *o.gpuMinerAge) o.gpuMinerAge = age;
      }
    }
  }
  o.cpuRate = collect::hashesPerSecond(cpuHashrate);
  o.cpuMinerRunning = o.cpuRate.has_value() || isCpuMiner(topProcess);
  return o;
}

}  // namespace kolv::watchdog
