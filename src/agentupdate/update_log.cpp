#include "agentupdate/update_log.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "agentupdate/update_files.h"
#include "util/fd.h"

namespace kolv::agentupdate {

std::string formatRFC3339(std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "1970-01-01T00:00:00Z";
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  const int abs = static_cast<int>(std::labs(off) % 86400);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', abs / 3600,
                (abs % 3600) / 60);
  return std::string(date) + zone;
}

void appendLog(const executil::Host& host, std::string_view line) {
  const std::string path = host.path(kLogPath);
  const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string text = formatRFC3339(std::time(nullptr));
  text += ' ';
  text += line;
  text += '\n';
  // One write per line, so lines of the install script appended meanwhile never split ours.
  util::writeAll(fd.get(), text);
}

}  // namespace kolv::agentupdate
