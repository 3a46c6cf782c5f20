#pragma once

// What the watchdog reads from a finished metrics tick: the hashrate texts (from the miners' logs
// or APIs, whichever filled them), the GPU records and the CPU's top process. It runs no tool.

#include <optional>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/gpu.h"
#include "watchdog/engine.h"

namespace kolv::watchdog {

// The tick's observation; online and paused are left for the caller to fill in.
Observation observationOf(const std::vector<collect::GPUInfo>& gpus, const std::string& cpuHashrate,
                          const std::optional<collect::TopProc>& topProcess, bool gpusCutShort);

}  // namespace kolv::watchdog
