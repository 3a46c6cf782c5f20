#pragma once

// Where the rig's miner runs (systemd unit, screen session or bare process) and what its own log
// says: per-GPU and CPU speeds for the metrics report and raw log lines for get_logs. Nothing is
// cached: every call probes the host again, so a miner restarted under another supervisor is found
// on the next call. Every function keeps no state and may run on several threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/hashrate_parse.h"
#include "executil/runner.h"

namespace kolv::collect {

// Where the miner runs.
struct MinerTarget {
  // "systemd", "screen" or "process".
  std::string kind;
  // systemd: the unit name without ".service"; screen: the hint that matched the screen listing;
  // process: the process hint that matched.
  std::string service;
  // The matched profile: "pearl", "alpha", "lolminer", "rigel", or "custom" for a candidate list.
  std::string processHint;
  // Kind "screen" only: the session name ("alpha-miner" of the listing entry 4711.alpha-miner).
  std::string screenName;

  bool operator==(const MinerTarget&) const = default;
};

// Finds the miner for a type ("gpu", "cpu", "hdd" or a miner name, in any case, blanks allowed);
// nullopt when none is found. Every probe runs under 2 s and the deadline; a failed probe finds
// nothing.
std::optional<MinerTarget> ResolveMinerTarget(const executil::Host& host,
                                              const executil::Deadline& deadline,
                                              std::string_view processType);

// The CPU miner's speed ("5.12 KH/s", "850.0 H/s") from the journal of its unit or of the
// "dragonx"/"xmrig" units; empty when none is found.
std::string CPUHashrateFromLogs(const executil::Host& host, const executil::Deadline& deadline);

// Per-GPU speed texts from the GPU miner's recent log; empty (never absent) when no miner or no
// speed is found. Entries at indices >= gpuCount may appear and are the caller's to ignore.
GPUHashrates GPUHashratesFromLogs(const executil::Host& host, const executil::Deadline& deadline,
                                  int gpuCount);

// The recent log of a miner, for get_logs.
struct MinerLogs {
  // The last lines in log order; nullopt when no miner was found (sent as null), empty when the
  // miner's log is empty.
  std::optional<std::vector<std::string>> lines;
  std::string service;  // the target's service; empty when no miner was found
  std::string source;   // "journalctl:<unit>", "screen:<session>" or "process:<hint>"; or empty
};

// The last `limit` lines of the log of the miner of processType. A negative limit counts as 0.
MinerLogs FetchMinerLogs(const executil::Host& host, const executil::Deadline& deadline,
                         std::string_view processType, int64_t limit);

// The shell line that starts, stops or restarts ("start", "stop", "restart") a miner's systemd
// unit, as service_control and the watchdog run it: "sudo systemctl restart -- 'alpha-miner'".
std::string minerUnitCommand(std::string_view action, std::string_view service);
inline constexpr std::chrono::seconds kMinerUnitCommandTimeout{10};

}  // namespace kolv::collect
