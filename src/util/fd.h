#pragma once

// File descriptors: one owner that closes on every way out, and one write that delivers all of it.

#include <string_view>

namespace kolv::util {

// Owns one descriptor (or none, -1) and closes it when destroyed or reset. Move-only: a descriptor
// has exactly one owner, so it is closed exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its close error is of no use here) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports how that went: 0, or the errno of close. A file's
  // last write error can surface only here (NFS, quota), so a writer that must know asks.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of data to a blocking descriptor, resuming after a signal (EINTR) and after a short
// write. Returns 0, or the errno of the write that failed (EIO when the descriptor accepts nothing
// at all), so the caller words its own error; part of data may have been written by then.
int writeAll(int fd, std::string_view data);

}  // namespace kolv::util
