#pragma once

// Helpers shared by the benchmark programs: a temporary tree, an empty HOME for login shells, a
// runner that answers at once, and the process's CPU time and resident memory.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executil/runner.h"
#include "util/file.h"
#include "util/log.h"

namespace kolv::bench {

// A temporary file tree, removed when it goes out of scope.
class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "kolv-bench-XXXXXX").string();
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~TempTree() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // Writes content to path()/rel, creating the folders on the way.
  void write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = path_ + "/" + rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    util::writeFile(p.string(), content);
  }

 private:
  std::string path_;
};

// Points HOME at an empty folder for the rest of the program: a login bash then costs what the
// shell itself costs instead of reading the caller's profile, as for the agent's service on a rig.
inline void useEmptyHome() {
  static const TempTree home;
  static const bool set = ::setenv("HOME", home.path().c_str(), 1) == 0;
  (void)set;
}

// Keeps the agent's log lines off the benchmark report for the rest of the program.
inline void silenceLog() {
  util::setLogSink([](std::string_view) {});
}

// Answers `bash -lc S` from a table at once; any other script fails like a missing tool. Keeps no
// record, so its own cost does not grow over the iterations.
class InstantRunner : public executil::Runner {
 public:
  explicit InstantRunner(std::map<std::string, std::string> answers = {})
      : answers_(std::move(answers)) {}
  executil::RunResult run(const executil::Deadline&, std::chrono::nanoseconds, const std::string&,
                          const std::vector<std::string>& args) override {
    if (args.size() == 2) {
      if (const auto it = answers_.find(args[1]); it != answers_.end()) {
        return {it->second, executil::ErrorKind::kNone, ""};
      }
    }
    return {"", executil::ErrorKind::kProcess, "exit status 127"};
  }

 private:
  std::map<std::string, std::string> answers_;
};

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
