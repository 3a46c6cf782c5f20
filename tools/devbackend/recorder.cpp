#include "recorder.h"

#include <fcntl.h>

#include <cerrno>

#include "util/sys_error.h"

namespace kolv::devbackend {

bool Recorder::open(const std::string& path, std::string* err) {
  // The record holds the agents' tokens, so only the owner may read it.
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd_) {
    if (err) *err = util::errnoText(errno);
    return false;
  }
  return true;
}

void Recorder::record(const wire::json& entry) {
  if (!fd_) return;
  std::string line = wire::encode(entry);
  line.push_back('\n');
  // One write per line under O_APPEND: a reader never sees half an entry followed by another.
  util::writeAll(fd_.get(), line);
}

}  // namespace kolv::devbackend
