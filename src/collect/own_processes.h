#pragma once

// The agent's own processes, which the miner search must never take for a miner: the agent runs
// backend commands, remote terminals and its own probe shells, and any of them can name a miner
// on its command line (`cat /opt/pearl/conf`, `nano xmrig.json`). Their unit is the agent's, so
// a service_control that trusted them would stop or restart the agent itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::collect {

// True for a PID as tools print it: decimal digits only. Anything else (a forged process name
// spilling into a PID column) must never reach a command text.
bool isPID(std::string_view s);

// The system.slice unit (without ".service") named in a /proc/<pid>/cgroup text, or empty text.
std::string unitFromCgroup(std::string_view cgroup);

// Field n (0 = the state) of a /proc/<pid>/stat line, counted after the command name, which may
// hold blanks and parentheses: a whole non-negative integer, or nullopt.
std::optional<int64_t> statFieldAfterName(std::string_view stat, size_t n);

// The parent PID in a /proc/<pid>/stat text (the second field after the ")" that closes the
// command name, which may itself hold blanks and parentheses), or nullopt for any other text.
std::optional<int64_t> parentFromStat(std::string_view stat);

// Who the agent is, read once through the host's root: its PID (/proc/self/stat) and its system
// unit (/proc/self/cgroup). Cheap to make; make one per search.
class OwnProcesses {
 public:
  explicit OwnProcesses(const executil::Host& host);

  // True when the process is the agent, a descendant of it, or runs in the agent's unit (a
  // double-forked child leaves the agent's tree but not its unit), and when it is not a process
  // at all: a PID that is not a number, or a process that ended before or while it was read.
  bool excludes(std::string_view pid) const;

  // True for the agent's own unit name (without ".service").
  bool isOwnUnit(std::string_view unit) const;

  // The agent's PID, when it could be read.
  std::optional<int64_t> self() const { return self_; }

 private:
  enum class Walk { kOwn, kOther, kGone, kAncestorGone };
  Walk walkParents(int64_t pid) const;

  executil::Host host_;
  std::optional<int64_t> self_;
  std::string unit_;
};

}  // namespace kolv::collect
