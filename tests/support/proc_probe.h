#pragma once

// What a process holds, read from /proc: the leak checks of the fault tests (descriptors, PTYs,
// children, zombies, leftover background processes).

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kolv::testing {

// One line of /proc/<pid>/stat, the fields the checks need.
struct ProcInfo {
  pid_t pid = 0;
  std::string comm;  // the command name, as in /proc/<pid>/comm
  char state = '?';  // 'R', 'S', 'Z', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
};

// Every process visible in /proc (a process that ends while it is read is left out).
std::vector<ProcInfo> listProcesses();

// The processes whose parent is pid, zombies included.
std::vector<ProcInfo> childrenOf(pid_t parent);

// The descriptors this process has open.
size_t openFdCount();

// The descriptors of this process open on /dev/ptmx or a /dev/pts entry.
size_t openPtyFdCount();

// SIGKILLs every child of this process and reaps it; returns how many there were.
size_t killAndReapChildren();

// While alive, this process adopts the orphans among its descendants (a child subreaper), so a
// background process left behind by a grandchild stays visible as a child and can be ended.
class SubreaperScope {
 public:
  SubreaperScope();
  ~SubreaperScope();
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
  bool ok() const { return ok_; }

 private:
  int previous_ = 0;
  bool ok_ = false;
};

}  // namespace kolv::testing
