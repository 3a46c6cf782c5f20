#include "executil/stream_drainer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "util/log.h"

namespace kolv::executil {
namespace {

constexpr size_t kMaxBackgroundPipes = 128;
constexpr size_t kDiscardChunk = 64 * 1024;

}  // namespace

StreamDrainer::StreamDrainer(size_t maxPipes) : maxPipes_(maxPipes) {}

void StreamDrainer::wakeLocked() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

StreamDrainer::~StreamDrainer() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(thread_);
    wakeLocked();
  }
  if (t.joinable()) t.join();
  for (const int fd : incoming_) ::close(fd);
}

void StreamDrainer::adopt(int fd) {
  if (fd < 0) return;
  std::thread finished;
  size_t refusedAt = 0;
  bool refused = false;
  std::string startError;
  {
    std::lock_guard lock(mu_);
    if (stop_ || held_ >= maxPipes_) {
      refused = true;
      refusedAt = held_;
    } else if (running_) {
      incoming_.push_back(fd);
      ++held_;
      wakeLocked();
    } else {
      // The previous thread, if any, has left its loop; it is joined outside the lock. The wake
      // descriptor lives only as long as the thread, so an idle drainer holds nothing.
      finished = std::move(thread_);
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      try {
        if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        incoming_.push_back(fd);
        ++held_;
        thread_ = std::thread([this] { loop(); });
        running_ = true;
      } catch (const std::exception& e) {
        if (!incoming_.empty() && incoming_.back() == fd) {
          incoming_.pop_back();
          --held_;
        }
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        refused = true;
        startError = e.what();
      }
    }
  }
  if (finished.joinable()) finished.join();
  if (!refused) return;
  ::close(fd);
  if (!startError.empty())
    util::logf("executil: cannot start the output drain thread ({}); closed a background pipe",
               startError);
  else
    util::logf(
        "executil: already draining {} output pipes of background programs; closed a new one "
        "(its holder gets SIGPIPE at its next write)",
        refusedAt);
}

size_t StreamDrainer::size() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool StreamDrainer::threadRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void StreamDrainer::loop() {
  std::vector<pollfd> fds;
  char chunk[kDiscardChunk];
  for (;;) {
    size_t closed = 0;
    {
      std::lock_guard lock(mu_);
      if (!stop_) {
        for (const int fd : incoming_) fds.push_back({fd, POLLIN, 0});
        incoming_.clear();
      }
      if (stop_ || fds.empty()) {
        for (const auto& p : fds) ::close(p.fd);
        held_ -= fds.size();
        ::close(wake_);
        wake_ = -1;
        running_ = false;
        return;
      }
    }
    fds.push_back({wake_, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), -1);
    fds.pop_back();
    if (n < 0 && errno != EINTR) {
      // Only a resource shortage gets here; a short pause keeps the loop from spinning.
      ::usleep(100'000);
      continue;
    }
    uint64_t count;
    [[maybe_unused]] const ssize_t w = ::read(wake_, &count, sizeof count);
    for (size_t i = 0; i < fds.size();) {
      bool done = false;
      if (fds[i].revents != 0) {
        const ssize_t r = ::read(fds[i].fd, chunk, sizeof chunk);
        done = r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (done) {
        ::close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
        ++closed;
      } else {
        ++i;
      }
    }
    if (closed > 0) {
      std::lock_guard lock(mu_);
      held_ -= closed;
    }
  }
}

StreamDrainer& backgroundDrainer() {
  // Never destroyed: a command thread may still hand over a pipe while the process exits.
  static StreamDrainer& drainer = *new StreamDrainer(kMaxBackgroundPipes);
  return drainer;
}

}  // namespace kolv::executil
