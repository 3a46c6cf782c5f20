#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kolv::util {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux frees the descriptor even when close fails (EINTR included): never retry it.
  return ::close(fd) == 0 ? 0 : errno;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing of a non-empty buffer would repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace kolv::util
