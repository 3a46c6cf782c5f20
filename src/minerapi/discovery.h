#pragma once

// Finding the miners' API ports with no set-up and no tool run: the processes named like miners
// (or seen using a GPU), their descendants, the socket inodes of their /proc/<pid>/fd entries, and
// the loopback or wildcard listeners with those inodes in /proc/<pid>/net/tcp and tcp6.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executil/runner.h"
#include "minerapi/client.h"

namespace kolv::minerapi {

struct ProcessEntry {
  int64_t pid = 0;
  int64_t ppid = 0;
  uint64_t startTicks = 0;  // start time after boot; with the pid, names one run of a process
  std::string comm;         // the kernel's name of the process (at most 15 bytes)
};

// One /proc/<pid>/stat text: the process id, its name in parentheses (which may itself hold blanks
// and parentheses), parent and start time. Nullopt when it does not read as one.
std::optional<ProcessEntry> parseProcStat(std::string_view stat);

// One process as /proc/<pid>/stat shows it now; nullopt when it is gone.
std::optional<ProcessEntry> readProcess(const executil::Host& host, int64_t pid);

// The host's processes, kept between ticks: a tick lists /proc and reads the stat files of new
// processes only; every kFullScanEvery all are read again, so an id that a new program took over
// is seen within that time. (Callers re-read the few processes they act on.)
class ProcessTable {
 public:
  static constexpr auto kFullScanEvery = std::chrono::seconds(60);

  const std::vector<ProcessEntry>& refresh(const executil::Host& host, Clock::time_point now);

 private:
  std::map<int64_t, ProcessEntry> byPid_;
  std::vector<ProcessEntry> list_;
  Clock::time_point fullAt_{};
};

// Whether a process of that name is worth asking for an API: a known miner's name, or the name
// of a process the GPU readers saw on a card (as nvidia-smi or /proc shows it; compared on the
// base name's first 15 bytes, as the kernel keeps it).
bool looksLikeMiner(std::string_view comm, const std::vector<std::string>& gpuProcessNames);

// One listening socket of /proc/net/tcp or tcp6 text that can be asked through loopback: bound
// to a loopback address or to every address. Its inode and the address to connect to (the
// loopback address it is bound to; 127.0.0.1 or ::1 for a wildcard).
struct Listener {
  uint64_t inode = 0;
  Endpoint at;
};
std::vector<Listener> parseListeners(std::string_view text, bool v6);

// The socket inodes among a process's open descriptors ("socket:[12345]").
std::vector<uint64_t> socketInodes(const executil::Host& host, int64_t pid);

// The endpoints that the processes pids (a process and its descendants) listen on, read from the
// network namespace of the first.
std::vector<Endpoint> listeningEndpoints(const executil::Host& host,
                                         const std::vector<int64_t>& pids);

}  // namespace kolv::minerapi
