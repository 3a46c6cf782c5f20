#include "support/proc_tree.h"

namespace kolv::testing {

FakeProcTree::FakeProcTree(int64_t selfPid, const std::string& selfUnit) {
  write("proc/self", selfPid, 1, selfUnit);
  add(1, 0);
  add(selfPid, 1, selfUnit);
}

const FakeProcTree& FakeProcTree::add(int64_t pid, int64_t ppid, const std::string& unit) const {
  write("proc/" + std::to_string(pid), pid, ppid, unit);
  return *this;
}

void FakeProcTree::write(const std::string& dir, int64_t pid, int64_t ppid,
                         const std::string& unit) const {
  // A command name with a blank and a ")" of its own, as a process can name itself.
  dir_.write(dir + "/stat", std::to_string(pid) + " (a) b) S " + std::to_string(ppid) + " " +
                                std::to_string(pid) + " 0 0 -1 4194560 0 0\n");
  const std::string cgroup = unit.empty() ? "/user.slice/user-0.slice/session-1.scope"
                                          : "/system.slice/" + unit + ".service";
  dir_.write(dir + "/cgroup", "0::" + cgroup + "\n");
}

}  // namespace kolv::testing
