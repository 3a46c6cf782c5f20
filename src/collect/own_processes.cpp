#include "collect/own_processes.h"

#include "collect/host_files.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

// Deeper than any real process tree; a longer chain (a loop in a broken /proc view) is not
// trusted as someone else's.
constexpr int kMaxDepth = 4096;
// A parent that ends during the walk hands its children to a reaper; the walk is then made again
// from the start, a few times at most.
constexpr int kWalkAttempts = 3;

std::string procFile(int64_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

bool isPID(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string unitFromCgroup(std::string_view cgroup) {
  constexpr std::string_view kSlice = "system.slice/";
  constexpr std::string_view kSuffix = ".service";
  for (const auto& line : util::lines(cgroup)) {
    const size_t at = line.find(kSlice);
    if (at == std::string::npos) continue;
    const size_t start = at + kSlice.size();
    const size_t end = line.find('/', start);
    std::string_view unit = std::string_view(line).substr(start, end - start);
    if (unit.size() <= kSuffix.size() || !unit.ends_with(kSuffix)) continue;
    unit.remove_suffix(kSuffix.size());
    return std::string(unit);
  }
  return {};
}

std::optional<int64_t> statFieldAfterName(std::string_view stat, size_t n) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = util::fields(stat.substr(close + 1));
  if (f.size() <= n) return std::nullopt;
  const auto v = util::parseInt(f[n]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> parentFromStat(std::string_view stat) {
  return statFieldAfterName(stat, 1);
}

OwnProcesses::OwnProcesses(const executil::Host& host) : host_(host) {
  if (const auto stat = readHostFile(host_, "/proc/self/stat")) {
    const auto pid = util::leadingInt(*stat);
    if (pid && *pid > 0) self_ = pid;
  }
  if (const auto cgroup = readHostFile(host_, "/proc/self/cgroup")) unit_ = unitFromCgroup(*cgroup);
}

bool OwnProcesses::isOwnUnit(std::string_view unit) const {
  return !unit_.empty() && unit == unit_;
}

OwnProcesses::Walk OwnProcesses::walkParents(int64_t pid) const {
  int64_t cur = pid;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (self_ && cur == *self_) return Walk::kOwn;
    if (cur <= 1) return Walk::kOther;  // init, or the top of a PID namespace
    const auto stat = readHostFile(host_, procFile(cur, "stat"));
    const auto parent = stat ? parentFromStat(*stat) : std::nullopt;
    if (!parent) return cur == pid ? Walk::kGone : Walk::kAncestorGone;
    cur = *parent;
  }
  return Walk::kGone;
}

bool OwnProcesses::excludes(std::string_view pidText) const {
  const auto pid = isPID(pidText) ? util::parseInt(pidText) : std::nullopt;
  if (!pid || *pid <= 0) return true;
  if (!unit_.empty()) {
    const auto cgroup = readHostFile(host_, procFile(*pid, "cgroup"));
    if (!cgroup) return true;
    if (isOwnUnit(unitFromCgroup(*cgroup))) return true;
  }
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    switch (walkParents(*pid)) {
      case Walk::kOwn:
      case Walk::kGone:
        return true;
      case Walk::kOther:
        return false;
      case Walk::kAncestorGone:
        break;
    }
  }
  return true;
}

}  // namespace kolv::collect
