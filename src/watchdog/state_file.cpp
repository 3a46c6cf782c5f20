#include "watchdog/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/file.h"
#include "util/text.h"
#include "wire/json.h"

namespace kolv::watchdog {
namespace {

std::string wallText(int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A folder only this user can write, created when missing.
bool privateDir(const std::string& dir, std::string* problem) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = fmt::format("cannot create {}: {}", dir, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = fmt::format("{} is not a folder that only this user can write", dir);
    return false;
  }
  return true;
}

// The JSON document of a small file of ours; null when it is not JSON.
wire::ordered_json parseObject(std::string_view text) {
  try {
    return wire::ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<double> finite(const wire::ordered_json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

}  // namespace

ClockReading readClocks(const executil::Host& host) {
  ClockReading r;
  r.wallUnix = static_cast<int64_t>(std::time(nullptr));
  if (const auto text = util::readFile(host.path("/proc/uptime"))) {
    const auto f = util::fields(*text);
    if (!f.empty()) r.uptime = util::parseFiniteFloat(f[0]).value_or(0);
  }
  if (const auto id = util::readFile(host.path("/proc/sys/kernel/random/boot_id")))
    r.bootId = std::string(util::trimSpace(*id));
  return r;
}

std::string encodeRebootRecord(const ClockReading& at) {
  wire::ordered_json doc;
  doc["lastReboot"] = wallText(at.wallUnix);
  doc["lastRebootUnix"] = at.wallUnix;
  doc["uptime"] = at.uptime;
  doc["bootId"] = at.bootId;
  return doc.dump(2) + "\n";
}

std::optional<ClockReading> decodeRebootRecord(std::string_view text) {
  const wire::ordered_json doc = parseObject(text);
  if (!doc.is_object() || !doc.contains("lastRebootUnix") || !doc.contains("uptime"))
    return std::nullopt;
  const auto& unix = doc["lastRebootUnix"];
  const auto uptime = finite(doc["uptime"]);
  if (!unix.is_number_integer() || !uptime) return std::nullopt;
  ClockReading r;
  r.wallUnix = unix.get<int64_t>();
  r.uptime = *uptime;
  if (doc.contains("bootId") && doc["bootId"].is_string())
    r.bootId = doc["bootId"].get<std::string>();
  return r;
}

std::chrono::seconds sinceReboot(const ClockReading& record, const ClockReading& now) {
  double since;
  if (!record.bootId.empty() && record.bootId == now.bootId) {
    since = std::max(0.0, now.uptime - record.uptime);
  } else {
    since = std::max(now.uptime, static_cast<double>(now.wallUnix - record.wallUnix));
  }
  return std::chrono::seconds(static_cast<int64_t>(std::min(since, 1e12)));
}

std::optional<ClockReading> loadRebootRecord(const executil::Host& host, std::string* problem) {
  const std::string path = host.path(kStateFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const auto text = util::readFile(path);
  if (!text) {
    *problem = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  auto rec = decodeRebootRecord(*text);
  if (!rec) *problem = fmt::format("{} is not a watchdog state file", path);
  return rec;
}

bool saveRebootRecord(const executil::Host& host, const ClockReading& at, std::string* problem) {
  if (!privateDir(host.path(kStateDir), problem)) return false;
  if (!util::replaceFile(host.path(kStateFile), encodeRebootRecord(at))) {
    *problem = fmt::format("cannot write {}: {}", host.path(kStateFile), std::strerror(errno));
    return false;
  }
  return true;
}

std::string encodePause(double untilUptime, int64_t untilWallUnix) {
  wire::ordered_json doc;
  doc["until"] = wallText(untilWallUnix);
  doc["untilUptime"] = untilUptime;
  return doc.dump(2) + "\n";
}

std::optional<double> decodePause(std::string_view text) {
  const wire::ordered_json doc = parseObject(text);
  if (!doc.is_object() || !doc.contains("untilUptime")) return std::nullopt;
  return finite(doc["untilUptime"]);
}

std::optional<double> readPause(const executil::Host& host) {
  const std::string path = host.path(kPauseFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool safe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size < 4096;
  ::close(fd);
  if (!safe) return std::nullopt;
  const auto text = util::readFile(path);
  return text ? decodePause(*text) : std::nullopt;
}

std::string setPause(const executil::Host& host, std::chrono::seconds duration, bool* ok) {
  *ok = false;
  if (::geteuid() != 0) return "kolv-agent -watchdog-pause must be run as root";
  const std::string path = host.path(kPauseFile);
  if (duration.count() == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fmt::format("cannot remove {}: {}", path, std::strerror(errno));
    *ok = true;
    return "watchdog resumed";
  }
  std::string problem;
  if (!privateDir(host.path(kRunDir), &problem)) return problem;
  const ClockReading now = readClocks(host);
  if (now.uptime <= 0) return "cannot read /proc/uptime";
  const int64_t untilWall = now.wallUnix + duration.count();
  if (!util::replaceFile(
          path, encodePause(now.uptime + static_cast<double>(duration.count()), untilWall)))
    return fmt::format("cannot write {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), 0600);
  *ok = true;
  return fmt::format("watchdog paused for {} (until {})", util::formatDuration(duration),
                     wallText(untilWall));
}

}  // namespace kolv::watchdog
