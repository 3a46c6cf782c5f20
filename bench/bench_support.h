#pragma once

// Helpers shared by the benchmark programs, beside the test kit (support/): an empty HOME for login
// shells, a quiet log, and the process's CPU time and resident memory.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/fakes.h"
#include "util/log.h"

namespace kolv::bench {

// Points HOME at an empty folder for the rest of the program: a login bash then costs what the
// shell itself costs instead of reading the caller's profile, as for the agent's service on a rig.
inline void useEmptyHome() {
  static const testing::TempDir home;
  static const bool set = ::setenv("HOME", home.path().c_str(), 1) == 0;
  (void)set;
}

// Keeps the agent's log lines off the benchmark report for the rest of the program.
inline void silenceLog() {
  util::setLogSink([](std::string_view) {});
}

// CPU seconds (user + system) used so far by RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpuSeconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A "Name:   value kB" field of /proc/<pid>/status in KiB (VmRSS: resident now, VmHWM: peak), or
// -1 when the process or the field is gone.
inline long statusKiB(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

}  // namespace kolv::bench
