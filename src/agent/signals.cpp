#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "util/log.h"

namespace kolv::agent {
namespace {

std::stop_source& interruptSource() {
  static std::stop_source source;
  return source;
}

std::atomic<bool> gArmed{false};

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void receiveSignals() {
  const sigset_t set = interruptSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (gArmed.load()) {
      interruptSource().request_stop();
      continue;
    }
    // Not armed yet: end the program the way the default action does.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

}  // namespace

void installSignalHandling() {
  const sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(receiveSignals).detach();
  } catch (const std::exception& e) {
    // Without the thread the signals stay blocked; unblock them so they still end the program.
    util::logf("WARNING: cannot start the signal thread: {}", e.what());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

std::stop_token armInterrupt() {
  gArmed.store(true);
  return interruptSource().get_token();
}

}  // namespace kolv::agent
