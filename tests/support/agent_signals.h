#pragma once

// The signal state the agent's threads run with, for as long as an AgentSignalState lives: SIGTERM
// and SIGINT blocked in this thread (threads it starts inherit that) and SIGPIPE ignored in the
// process. Tests of what a child inherits start it under this state.

#include <pthread.h>
#include <signal.h>

namespace kolv::testing {

class AgentSignalState {
 public:
  AgentSignalState() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ok_ = ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_) == 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok_ = ::sigaction(SIGPIPE, &ignore, &oldPipe_) == 0 && ok_;
  }
  ~AgentSignalState() {
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  AgentSignalState(const AgentSignalState&) = delete;
  AgentSignalState& operator=(const AgentSignalState&) = delete;

  bool ok() const { return ok_; }

 private:
  sigset_t oldMask_;
  struct sigaction oldPipe_ {};
  bool ok_ = false;
};

}  // namespace kolv::testing
