#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

using kolv::util::UniqueFd;
using kolv::util::writeAll;

namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

UniqueFd openDevNull() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

TEST(UniqueFd, MoveAndReleaseCloseEachDescriptorExactlyOnce) {
  UniqueFd a = openDevNull();
  const int first = a.get();
  ASSERT_TRUE(a.valid());

  UniqueFd b(std::move(a));  // ownership moves: the source must not close it
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);
  EXPECT_TRUE(isOpen(first));

  UniqueFd c = openDevNull();
  const int second = c.get();
  c = std::move(b);  // the descriptor c held is closed, the moved one kept
  EXPECT_FALSE(isOpen(second));
  EXPECT_EQ(c.get(), first);
  EXPECT_TRUE(isOpen(first));

  auto& self = c;
  c = std::move(self);  // a self-move must not close what it keeps
  EXPECT_TRUE(isOpen(first));

  const int released = c.release();
  { const UniqueFd gone = std::move(c); }
  EXPECT_TRUE(isOpen(released));  // released: no longer ours to close
  ::close(released);
}

// The writer thread's scheduler state ('S' while it sleeps in the blocked write).
char taskState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

std::atomic<int> gSignals{0};
void countSignal(int) {
  gSignals.fetch_add(1);
}

int queued(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A write blocked on a full pipe is interrupted twice by a handler without SA_RESTART: first after
// it has written part of the data (a short write), then before it has written anything (EINTR).
// All of the data must still arrive, in order.
TEST(WriteAll, ContinuesAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked write returns early
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  std::string data(static_cast<size_t>(capacity) * 4, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);

  std::atomic<pid_t> writerTid{0};
  std::atomic<bool> done{false};
  int result = -1;
  std::thread writer([&] {
    writerTid = ::gettid();
    result = writeAll(writeEnd.get(), data);
    writeEnd.reset();  // the reader below reads to the end
    done = true;
  });
  while (writerTid == 0) std::this_thread::yield();

  // Both interruptions land while the writer sleeps on the full pipe (a writer that gave up early
  // is not waited for: the checks below tell).
  const int before = gSignals.load();
  for (int interruption = 1; interruption <= 2 && !done; ++interruption) {
    while (!done && (queued(readEnd.get()) < capacity || taskState(writerTid) != 'S'))
      std::this_thread::yield();
    if (done) break;
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    while (gSignals.load() < before + interruption) std::this_thread::yield();
  }

  std::string got;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsTheErrnoOfAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_EQ(writeAll(readEnd.get(), "x"), EBADF);  // the read end takes no writes
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
  EXPECT_EQ(writeAll(-1, ""), 0);  // nothing to write is no write at all
}

}  // namespace
