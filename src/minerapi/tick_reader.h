#pragma once

// One metrics tick's work on the miners' APIs: find them, ask them within the tick's budget, place
// their per-device figures on the GPU records and fill the hashrates the miners' logs left empty.
// What was found is kept between ticks per process start, so a steady rig neither rescans nor
// re-probes; a restarted miner is found again on the next tick.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/gpu.h"
#include "executil/runner.h"
#include "minerapi/client.h"
#include "minerapi/placement.h"
#include "minerapi/settings.h"

namespace kolv::minerapi {

// The most one tick spends on the APIs, all requests together.
inline constexpr auto kTickBudget = std::chrono::milliseconds(1500);

// One API as the last tick found it (for the scrape endpoint).
struct MinerStatus {
  Endpoint at;
  std::string dialect;
  std::string version;
  bool up = false;  // it answered this tick with figures
  std::optional<uint64_t> accepted;
  std::optional<uint64_t> rejected;
};

// What an API said about one GPU record.
struct GPUFigures {
  std::optional<double> hashesPerSecond;
  std::optional<uint64_t> accepted;
  std::optional<uint64_t> rejected;
};

struct TickReport {
  std::vector<MinerStatus> miners;
  std::vector<GPUFigures> gpus;  // by GPU record
  std::vector<std::string>
      gpuSources;  // by GPU record: "log", "api <dialect> <host>:<port>", "none"
  std::string cpuSource;
};

class TickReader {
 public:
  explicit TickReader(Settings settings = {});

  // Replaces the settings; what was learnt of the APIs is forgotten.
  void configure(Settings settings);

  // Reads the APIs (unless off) and fills every empty GPU hashrate and the empty CPU hashrate
  // from them; a figure already there (the log's) stays. Logs each hashrate source when it
  // changes. Spends at most kTickBudget on the APIs (and one nvidia-smi query of at most 1 s when a
  // miner's device addresses need the NVIDIA cards'), whatever is left of the tick's shared
  // deadline: the figures matter most on a rig busy enough to have used it up.
  TickReport fill(const executil::Host& host, std::vector<collect::GPUInfo>& gpus,
                  std::string& cpuHashrate);

 private:
  struct ProcessAPIs;
  struct EndpointState;
  struct Polled;

  std::shared_ptr<EndpointState>& stateOf(const Endpoint& at);
  std::vector<Endpoint> discover(const executil::Host& host,
                                 const std::vector<collect::GPUInfo>& gpus);
  std::optional<MinerReading> poll(const Endpoint& at, const Dialect* only,
                                   Clock::time_point until);
  std::vector<CardSlot> cardSlots(const executil::Host& host,
                                  const std::vector<collect::GPUInfo>& gpus, bool needNvidia);
  void logSources(const TickReport& report);

  std::mutex mu_;
  Settings settings_;
  // Per process run (pid, start time): the endpoints its tree listens on.
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<ProcessAPIs>> processes_;
  std::map<Endpoint, std::shared_ptr<EndpointState>> endpoints_;
  // nvidia-smi's bus addresses, kept while the NVIDIA cards' names stay the same.
  std::vector<std::string> nvidiaNames_;
  std::vector<std::optional<PciAddress>> nvidiaBuses_;
  std::vector<std::string> loggedGPUSources_;
  std::optional<std::string> loggedCPUSource_;
};

// The reader the metrics ticks use.
TickReader& tickReader();

}  // namespace kolv::minerapi
