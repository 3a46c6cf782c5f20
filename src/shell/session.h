#pragma once

// One open terminal: its PTY master, its shell process and the flags its two tasks (output pump and
// exit waiter) and the connection's reader share.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/pty_process.h"
#include "wire/conn.h"

namespace kolv::shell {

class Session {
 public:
  // Takes ownership of the process's master; nullptr when the wake-up descriptor cannot be made
  // (the caller still owns and must end the process then).
  static std::shared_ptr<Session> create(std::string id, PtyProcess proc, std::string machine,
                                         wire::Link link);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const std::string& machine() const { return machine_; }
  const wire::Link& link() const { return link_; }
  int master() const { return ptmx_; }
  int wakeFd() const { return wakeFd_; }
  pid_t pid() const { return pid_; }

  // Guards closed: set once the agent closed the session or its end was reported. Messages of
  // the session are sent under it, so nothing goes out after a close.
  std::mutex closeMu;
  bool closed = false;  // under closeMu
  // Sets closed (caller holds closeMu) and tells the pump and a blocked input write to stop. The
  // master itself is closed when the last task lets go of the session, so no task can ever use a
  // descriptor number that was reused in between.
  void markClosedLocked();
  // A lock-free view of closed for the pump's read loop.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

  // Sends SIGKILL to the shell and hangs up the terminal's jobs, unless the shell has already
  // ended (once reaped, its pid may belong to another process).
  void kill();
  // Blocks until the shell has ended and reaps it; after kill() it first hangs up the terminal's
  // jobs once more.
  void waitExit();

  // Queues typed bytes for the terminal and wakes the pump, which writes them as the terminal
  // takes them; never blocks. False when the queue would grow past kMaxQueuedInput (a program
  // that stopped reading its terminal): the caller ends the session.
  bool queueInput(std::string data);
  // Writes queued input until the terminal is full (non-blocking); true while some is left.
  // Called by the pump only.
  bool flushInput();
  // Clears the wake-up descriptor after the pump woke on it (input queued or a close).
  void consumeWake();
  void resize(uint16_t rows, uint16_t cols);

  // What a terminal may hold of input its program has not read yet. A PTY itself takes about
  // 20 KiB in raw mode; this leaves room for a large paste into a program that reads slowly.
  static constexpr size_t kMaxQueuedInput = 4 * 1024 * 1024;

  // The pump has stopped reading; the exit waiter gives it a moment to deliver the shell's last
  // output and report the end in order.
  void markPumpDone();
  bool waitPumpDone(std::chrono::milliseconds grace);

 private:
  Session(std::string id, PtyProcess proc, std::string machine, wire::Link link, int wakeFd);

  const std::string id_;
  const int ptmx_;
  const pid_t pid_;
  const std::string machine_;
  const wire::Link link_;
  const int wakeFd_;
  std::atomic<bool> closing_{false};

  std::mutex procMu_;
  bool reaped_ = false;  // under procMu_
  bool hungUp_ = false;  // under procMu_: kill() ended the shell and hung up its jobs

  std::mutex inputMu_;
  std::deque<std::string> input_;  // under inputMu_; the front may be partly written
  size_t inputOffset_ = 0;         // under inputMu_: bytes of the front already written
  size_t inputBytes_ = 0;          // under inputMu_: bytes queued and not yet written

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool pumpDone_ = false;  // under doneMu_
};

}  // namespace kolv::shell
