#pragma once

// What one metrics tick reads from the rig and the JSON payload it sends.

#include <optional>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/gpu.h"
#include "collect/services.h"
#include "collect/sys.h"
#include "executil/runner.h"
#include "minerapi/tick_reader.h"
#include "wire/json.h"

namespace kolv::agent {

struct MetricsSnapshot {
  std::string cpuName;
  std::optional<double> cpuLoad;
  std::optional<double> cpuTemp;
  std::optional<double> cpuPower;
  std::optional<collect::TopProc> topProcess;
  std::string cpuHashrate;
  std::vector<collect::GPUInfo> gpus;
  // The tick's deadline had passed when the GPU records were done, so records or hashrates may be
  // missing for want of time rather than because the rig lacks them. Not reported.
  bool gpusCutShort = false;
  std::vector<collect::Service> services;
  collect::NetInfo net;
  collect::Motherboard board;
  collect::RAM ram;
  collect::SSD ssd;
  // Not reported: what the miners' APIs said this tick (shares, sources; for the scrape endpoint).
  minerapi::TickReport minerApi;
};

// Calls every reader in the report's order under one 15-second deadline (the CPU hashrate reader
// keeps its own limits), logging each step. With the host's memo, a script text runs once in the
// tick and lasting facts are kept across ticks (executil/script_memo.h).
MetricsSnapshot collectMetrics(const executil::Host& host);

// The "metrics" payload: keys in ascending byte order, absent values left out, whole numbers
// without a fraction, "gpu" and "services" always arrays.
wire::json buildMetricsPayload(const MetricsSnapshot& m);

// "%v" of the top process for the log: "<nil>" or "{name cpu uptime}" with "<nil>" for absent
// parts.
std::string formatTopProcess(const std::optional<collect::TopProc>& top);

}  // namespace kolv::agent
