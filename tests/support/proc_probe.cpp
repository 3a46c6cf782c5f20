#include "support/proc_probe.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "util/file.h"

namespace kolv::testing {
namespace {

bool isNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

bool readStat(const std::string& pid, ProcInfo* out) {
  // Plain open and read: a process that ends between the two makes the read fail with ESRCH, which
  // a file stream would throw as an exception. Such a process is simply gone.
  const auto text = util::readFile("/proc/" + pid + "/stat");
  if (!text) return false;
  const std::string& line = *text;
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  const auto open = line.find('(');
  const auto paren = line.rfind(')');
  if (open == std::string::npos || paren == std::string::npos || paren < open) return false;
  std::istringstream rest(line.substr(paren + 1));
  ProcInfo p;
  p.pid = static_cast<pid_t>(std::stol(pid));
  p.comm = line.substr(open + 1, paren - open - 1);
  if (!(rest >> p.state >> p.ppid >> p.pgrp >> p.sid)) return false;
  *out = p;
  return true;
}

template <typename Fn>
void forEachEntry(const char* dir, Fn fn) {
  DIR* d = ::opendir(dir);
  if (!d) return;
  while (const dirent* e = ::readdir(d)) fn(e->d_name);
  ::closedir(d);
}

}  // namespace

std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  forEachEntry("/proc", [&](const char* name) {
    ProcInfo p;
    if (isNumber(name) && readStat(name, &p)) out.push_back(p);
  });
  return out;
}

std::vector<ProcInfo> childrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  for (const auto& p : listProcesses())
    if (p.ppid == parent) out.push_back(p);
  return out;
}

size_t openFdCount() {
  size_t n = 0;
  // The directory's own descriptor is open while it is listed; it is not counted.
  forEachEntry("/proc/self/fd", [&](const char* name) {
    if (isNumber(name)) ++n;
  });
  return n > 0 ? n - 1 : 0;
}

size_t openPtyFdCount() {
  size_t n = 0;
  forEachEntry("/proc/self/fd", [&](const char* name) {
    if (!isNumber(name)) return;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) return;
    target[len] = '\0';
    if (std::strcmp(target, "/dev/ptmx") == 0 || std::strncmp(target, "/dev/pts/", 9) == 0) ++n;
  });
  return n;
}

size_t killAndReapChildren() {
  const auto children = childrenOf(::getpid());
  for (const auto& p : children) {
    ::kill(p.pid, SIGKILL);
    while (::waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return children.size();
}

SubreaperScope::SubreaperScope() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
  ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

SubreaperScope::~SubreaperScope() {
  ::prctl(PR_SET_CHILD_SUBREAPER, previous_);
}

}  // namespace kolv::testing
