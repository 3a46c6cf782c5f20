#include "agentupdate/bin_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "agentupdate/update_files.h"

namespace kolv::agentupdate {
namespace {

std::string runningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A binary replaced under the running process (a package upgrade) reads back with this suffix;
  // the file to update is the one now at the original path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string resolveBinPath() {
  const std::string exe = runningExecutable();
  if (exe.empty()) return std::string(kFallbackBinPath);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(exe.c_str(), nullptr), &::free);
  if (!resolved || !*resolved) return exe;
  return resolved.get();
}

}  // namespace kolv::agentupdate
