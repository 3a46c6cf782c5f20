#include "agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kolv::devbackend {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(500);
constexpr size_t kReadPerPoll = 1024 * 1024;
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kSurfaced[] = {"INFO: hashrate source: ", "watchdog: "};

// "2026/12/15 22:08:30 " and the like.
bool hasTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace

bool isSurfacedAgentLogLine(std::string_view line) {
  if (hasTimePrefix(line)) line.remove_prefix(20);
  for (const auto prefix : kSurfaced)
    if (line.starts_with(prefix)) return true;
  return false;
}

AgentLogFollower::AgentLogFollower(boost::asio::io_context& ioc, std::string path, LineFn onLine)
    : timer_(ioc), path_(std::move(path)), onLine_(std::move(onLine)) {}

AgentLogFollower::~AgentLogFollower() {
  if (fd_ >= 0) ::close(fd_);
}

void AgentLogFollower::start() {
  // From the end: what the agent logged before this backend started is old news.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) openAt(st, st.st_size);
  schedule();
}

bool AgentLogFollower::openAt(const struct stat& st, off_t offset) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  inode_ = st.st_ino;
  device_ = st.st_dev;
  restartAt(offset);
  return true;
}

void AgentLogFollower::restartAt(off_t offset) {
  offset_ = offset;
  partial_.clear();
  skipping_ = false;
}

void AgentLogFollower::stop() {
  stopped_ = true;
  timer_.cancel();
}

void AgentLogFollower::schedule() {
  if (stopped_) return;
  timer_.expires_after(kPollEvery);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->poll();
    self->schedule();
  });
}

void AgentLogFollower::poll() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;  // not there (yet)
  if (fd_ < 0 || st.st_ino != inode_ || st.st_dev != device_) {
    // A new file (created, or the old one replaced): all of it is new.
    if (!openAt(st, 0)) return;
  }
  struct stat now {};
  if (::fstat(fd_, &now) != 0) return;
  if (now.st_size < offset_) restartAt(0);  // truncated
  if (now.st_size == offset_) return;       // nothing new
  std::string chunk(std::min<off_t>(now.st_size - offset_, kReadPerPoll), '\0');
  const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset_);
  if (n <= 0) return;
  offset_ += n;
  chunk.resize(static_cast<size_t>(n));
  size_t start = 0;
  for (;;) {
    const size_t nl = chunk.find('\n', start);
    if (nl == std::string::npos) break;
    if (!skipping_) {
      partial_.append(chunk, start, nl - start);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      if (isSurfacedAgentLogLine(partial_)) onLine_(partial_);
    }
    partial_.clear();
    skipping_ = false;
    start = nl + 1;
  }
  if (!skipping_) {
    partial_.append(chunk, start, std::string::npos);
    if (partial_.size() > kMaxLine) {
      partial_.clear();
      skipping_ = true;
    }
  }
}

}  // namespace kolv::devbackend
