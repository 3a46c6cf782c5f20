#include "agentupdate/host_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "executil/spawn.h"
#include "util/sys_error.h"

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
  return executil::lookPath(name, host.root).has_value();
}

}  // namespace kolv::agentupdate
