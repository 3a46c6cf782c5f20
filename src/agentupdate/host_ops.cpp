#include "agentupdate/host_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/sys_error.h"
#include "util/text.h"

namespace kolv::agentupdate {

Error writeWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return util::pathError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return util::pathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return util::pathError("close", path, errno);
  return std::nullopt;
}

bool runTool(const executil::Host& host, const std::string& name,
             const std::vector<std::string>& args) {
  return host.run(std::nullopt, kToolTimeout, name, args).ok();
}

bool onSearchPath(const executil::Host& host, const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : util::split(path, ":")) {
    // Relative entries depend on the agent's working directory; a root-run tool is not taken
    // from there.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = host.path(dir + "/" + name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return true;
  }
  return false;
}

}  // namespace kolv::agentupdate
