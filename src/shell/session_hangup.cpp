#include "shell/session_hangup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>

namespace kolv::shell {
namespace {

// The process group of pid when it belongs to session sid, else 0. Reads /proc/<pid>/stat with
// plain system calls: this runs under the session table's lock and must not throw.
pid_t groupInSession(const char* pid, pid_t sid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name may hold anything; the fields after it start behind the last ')'.
  const char* rest = std::strrchr(buf, ')');
  if (!rest) return 0;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(rest + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return 0;
  return session == sid && pgrp > 0 ? static_cast<pid_t>(pgrp) : 0;
}

}  // namespace

void hangUpSession(pid_t sid) {
  if (sid <= 0) return;
  DIR* d = ::opendir("/proc");
  if (!d) return;
  std::set<pid_t> groups;
  try {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (const pid_t g = groupInSession(e->d_name, sid)) groups.insert(g);
    }
  } catch (const std::exception&) {
    // Out of memory: the groups found so far still get their hangup.
  }
  ::closedir(d);
  for (const pid_t g : groups) {
    ::killpg(g, SIGHUP);
    ::killpg(g, SIGCONT);  // a stopped job must run to act on the hangup
  }
}

}  // namespace kolv::shell
