#include "shell/session.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shell/session_hangup.h"

namespace kolv::shell {
namespace {

// Long enough for a freshly forked job to reach its own program.
constexpr auto kSecondHangupDelay = std::chrono::milliseconds(200);

}  // namespace

std::shared_ptr<Session> Session::create(std::string id, PtyProcess proc, std::string machine,
                                         wire::Link link) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  return std::shared_ptr<Session>(
      new Session(std::move(id), proc, std::move(machine), std::move(link), wake));
}

Session::Session(std::string id, PtyProcess proc, std::string machine, wire::Link link, int wakeFd)
    : id_(std::move(id)),
      ptmx_(proc.master),
      pid_(proc.pid),
      machine_(std::move(machine)),
      link_(std::move(link)),
      wakeFd_(wakeFd) {}

Session::~Session() {
  if (ptmx_ >= 0) ::close(ptmx_);
  ::close(wakeFd_);
}

void Session::markClosedLocked() {
  closed = true;
  closing_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter still reads as readable, so a failed write changes nothing.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Session::kill() {
  std::lock_guard lock(procMu_);
  if (reaped_) return;
  // A shell that ended by itself left its jobs running on purpose, as after exit over ssh.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_)
    return;
  ::kill(pid_, SIGKILL);
  hungUp_ = true;
  // Closing a terminal hangs it up, so the shell's background jobs do not outlive it. The shell
  // goes first so it cannot start another job meanwhile; it stays unreaped while procMu_ is held,
  // so its pid still names the terminal's session.
  hangUpSession(pid_);
}

void Session::waitExit() {
  // Wait without reaping first: the pid stays reserved until procMu_ is held, so kill() never
  // signals a process that reused it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  bool hungUp;
  {
    std::lock_guard lock(procMu_);
    hungUp = hungUp_;
  }
  if (hungUp) {
    // A job the shell forked just before it was killed may have missed the hangup: until it
    // starts its program it still runs the shell's own SIGHUP handler. Once it has settled it
    // gets the hangup again, while the unreaped shell still holds the session's id.
    std::this_thread::sleep_for(kSecondHangupDelay);
    hangUpSession(pid_);
  }
  std::lock_guard lock(procMu_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool Session::queueInput(std::string data) {
  if (data.empty()) return true;
  {
    std::lock_guard lock(inputMu_);
    if (inputBytes_ + data.size() > kMaxQueuedInput) return false;
    inputBytes_ += data.size();
    input_.push_back(std::move(data));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  return true;
}

bool Session::flushInput() {
  std::lock_guard lock(inputMu_);
  while (!input_.empty()) {
    const std::string& front = input_.front();
    const ssize_t n = ::write(ptmx_, front.data() + inputOffset_, front.size() - inputOffset_);
    if (n > 0) {
      inputOffset_ += static_cast<size_t>(n);
      inputBytes_ -= static_cast<size_t>(n);
      if (inputOffset_ == front.size()) {
        input_.pop_front();
        inputOffset_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // EIO: nobody holds the terminal's other end any more; the input has no reader.
    input_.clear();
    inputOffset_ = 0;
    inputBytes_ = 0;
    return false;
  }
  return false;
}

void Session::consumeWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void Session::resize(uint16_t rows, uint16_t cols) {
  if (!closing()) setWindowSize(ptmx_, rows, cols);
}

void Session::markPumpDone() {
  std::lock_guard lock(doneMu_);
  pumpDone_ = true;
  doneCv_.notify_all();
}

bool Session::waitPumpDone(std::chrono::milliseconds grace) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, grace, [this] { return pumpDone_; });
}

}  // namespace kolv::shell
