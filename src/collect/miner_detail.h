#pragma once

// The steps behind ResolveMinerTarget and the miner log readers, shared by their source files and
// called directly by tests that pin a single step's commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/miner.h"
#include "executil/runner.h"

namespace kolv::collect {

// A known GPU miner: the unit names, process-name fragments and screen-name fragments it uses.
struct MinerProfile {
  std::string id;
  std::vector<std::string> services;
  std::vector<std::string> procs;
  std::vector<std::string> screens;
};

// The built-in GPU miner profiles; their order and the order inside each list decide every tie.
const std::vector<MinerProfile>& gpuProfiles();

// The names tried for a normalised (trimmed, lower-cased) miner type other than "gpu": "cpu" and
// "hdd" have fixed lists, the empty type none, any other type is a miner name on its own.
std::vector<std::string> minerCandidates(std::string_view normalisedType);

// True when `systemctl is-active` reports the unit (without ".service") exactly "active".
bool systemdActive(const executil::Host& host, const executil::Deadline& deadline,
                   std::string_view unit);

// The system.slice unit (without ".service") a process runs in, from its cgroup file; empty for
// an empty or non-numeric pid, a process outside any system unit, or a failed read.
std::string systemdUnitForPID(const executil::Host& host, const executil::Deadline& deadline,
                              std::string_view pid);

// The first GPU profile whose process fragment occurs in the name (case-insensitive), or null.
const MinerProfile* matchProfileByProcess(std::string_view name);

// True for desktop processes that run on a GPU but are never the miner (X server, GNOME, shells).
bool isExcludedGPUProcess(std::string_view name);

// The first white-space-separated field of a pgrep output line (the PID), or empty text.
std::string firstPID(std::string_view line);

// The first active unit of the profiles' services, in list order.
std::optional<MinerTarget> discoverActiveSystemd(const executil::Host& host,
                                                 const executil::Deadline& deadline,
                                                 const std::vector<MinerProfile>& profiles);

// The first screen session whose listing line holds a profile's screen or process fragment.
std::optional<MinerTarget> discoverScreen(const executil::Host& host,
                                          const executil::Deadline& deadline,
                                          const std::vector<MinerProfile>& profiles);

// The first running process whose command line matches a profile's process fragment; its active
// unit when it runs in one.
std::optional<MinerTarget> discoverProcess(const executil::Host& host,
                                           const executil::Deadline& deadline,
                                           const std::vector<MinerProfile>& profiles);

// The first NVIDIA compute process that is a known GPU miner.
std::optional<MinerTarget> discoverFromGPUProcesses(const executil::Host& host,
                                                    const executil::Deadline& deadline);

// The first line of the process search for a hint (pgrep over full command lines, the searching
// shells themselves left out), or empty text.
std::string searchProcess(const executil::Host& host, const executil::Deadline& deadline,
                          std::string_view hint);

// The PID of the first process whose command line matches the hint, or empty text.
std::string findPIDForHint(const executil::Host& host, const executil::Deadline& deadline,
                           std::string_view hint);

// The last `lines` journal lines of a unit; its own 5 s deadline, whatever the caller's.
std::string readJournal(const executil::Host& host, std::string_view unit, int64_t lines);

// The last five "miner speed" lines among the unit's last 800; its own 6 s deadline.
std::string readJournalMinerSpeed(const executil::Host& host, std::string_view unit);

// The size of a screen window, from `screen -Q info` ("(1,24)/(80,24)+1024 ..."): columns, rows.
struct ScreenWindowSize {
  int64_t columns = 0;
  int64_t rows = 0;
};
std::optional<ScreenWindowSize> parseScreenWindowSize(std::string_view info);

// The last `lines` lines of a screen session's window and scrollback, each line whole (a detached
// window narrower than its longest lines is widened first).
std::string readScreenTail(const executil::Host& host, const executil::Deadline& deadline,
                           std::string_view screenName, int64_t lines);

// The recent log text of a target: its screen window or its unit's journal.
std::string minerLogText(const executil::Host& host, const executil::Deadline& deadline,
                         const std::optional<MinerTarget>& t, int64_t lines);

}  // namespace kolv::collect
