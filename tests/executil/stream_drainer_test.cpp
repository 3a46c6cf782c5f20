#include "executil/stream_drainer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/fakes.h"

namespace kolv::executil {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
};

// True when the reading end of the pipe whose writing end is fd has been closed.
bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// Writes n bytes without blocking the test for ever; true when all went in.
bool writeAll(int fd, size_t n) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, 'x');
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (n > 0 && std::chrono::steady_clock::now() < end) {
    const ssize_t w = ::write(fd, chunk.data(), std::min(n, chunk.size()));
    if (w > 0)
      n -= static_cast<size_t>(w);
    else
      std::this_thread::sleep_for(1ms);
  }
  return n == 0;
}

TEST(StreamDrainer, OneThreadReadsEveryPipeUntilItsHoldersClose) {
  const size_t threadsBefore = threadCount();
  std::vector<Pipe> pipes(5);
  {
    StreamDrainer drainer(8);
    for (auto& p : pipes) {
      ASSERT_GE(p.read, 0);
      drainer.adopt(p.read);
    }
    EXPECT_EQ(drainer.size(), 5u);
    EXPECT_TRUE(drainer.threadRunning());
    EXPECT_EQ(threadCount(), threadsBefore + 1);

    // Far more than a pipe holds: only a reader at the other end lets it all in.
    for (auto& p : pipes) EXPECT_TRUE(writeAll(p.write, 4 << 20));
    for (auto& p : pipes) EXPECT_FALSE(readerGone(p.write));

    for (size_t i = 0; i < 3; ++i) ::close(pipes[i].write);
    EXPECT_TRUE(eventually([&] { return drainer.size() == 2; }));
    ::close(pipes[3].write);
    ::close(pipes[4].write);
    // With nothing left to drain the thread ends; a new pipe starts it again.
    EXPECT_TRUE(eventually([&] { return !drainer.threadRunning(); }));
    EXPECT_EQ(drainer.size(), 0u);

    Pipe again;
    drainer.adopt(again.read);
    EXPECT_TRUE(drainer.threadRunning());
    EXPECT_TRUE(writeAll(again.write, 1 << 20));
    ::close(again.write);
    EXPECT_TRUE(eventually([&] { return !drainer.threadRunning(); }));
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
}

TEST(StreamDrainer, BeyondTheBoundTheNewPipeIsClosedAndLogged) {
  kolv::testing::LogCapture log;
  std::vector<Pipe> pipes(3);
  {
    StreamDrainer drainer(2);
    for (auto& p : pipes) drainer.adopt(p.read);
    EXPECT_EQ(drainer.size(), 2u);
    EXPECT_FALSE(readerGone(pipes[0].write));
    EXPECT_FALSE(readerGone(pipes[1].write));
    EXPECT_TRUE(readerGone(pipes[2].write));
    EXPECT_TRUE(log.contains(
        "executil: already draining 2 output pipes of background programs; closed a new one (its "
        "holder gets SIGPIPE at its next write)"));
  }
  // Ending the drainer closes what it still held.
  EXPECT_TRUE(readerGone(pipes[0].write));
  EXPECT_TRUE(readerGone(pipes[1].write));
  for (auto& p : pipes) ::close(p.write);
}

}  // namespace
}  // namespace kolv::executil
