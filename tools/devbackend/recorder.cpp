#include "recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolv::devbackend {

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

bool Recorder::open(const std::string& path, std::string* err) {
  // The record holds the agents' tokens, so only the owner may read it.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  return true;
}

void Recorder::record(const wire::json& entry) {
  if (fd_ < 0) return;
  std::string line = wire::encode(entry);
  line.push_back('\n');
  // One write per line under O_APPEND: a reader never sees half an entry followed by another.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kolv::devbackend
