#pragma once

// A fake /proc under a temporary host root: the agent's own entry (/proc/self) and the processes
// a miner search may meet, with their parents and units, for the readers that tell the agent's
// own processes from the miner's.

#include <cstdint>
#include <string>

#include "support/fakes.h"

namespace kolv::testing {

class FakeProcTree {
 public:
  // Init (PID 1) and the agent: selfPid, a child of init, in selfUnit (empty: outside any system
  // unit, as when started by hand).
  explicit FakeProcTree(int64_t selfPid = 100, const std::string& selfUnit = "kolv-agent");

  // A process with its parent and its system unit (empty: a user session's process).
  const FakeProcTree& add(int64_t pid, int64_t ppid, const std::string& unit = "") const;

  // The host root to hand to the readers.
  const std::string& root() const { return dir_.path(); }

 private:
  void write(const std::string& dir, int64_t pid, int64_t ppid, const std::string& unit) const;

  TempDir dir_;
};

}  // namespace kolv::testing
