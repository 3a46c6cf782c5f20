#include "wire/ws_client_state.h"

#include "util/guarded.h"

namespace kolv::wire {

void WsState::runIo() {
  // A handler never throws by design; should one do so anyway, the thread goes on serving the
  // others rather than ending the program.
  for (;;) {
    if (util::logEscapes("websocket I/O", [this] { ioc.run(); })) break;
  }
  {
    std::lock_guard lock(mu);
    ioDone = true;
  }
  cv.notify_all();
}

void WsState::stop() {
  std::lock_guard lock(mu);
  if (stopped) return;
  stopped = true;
  boost::asio::post(ioc, [self = shared_from_this()] {
    self->closeSocket();
    self->guard.reset();
  });
}

bool WsState::waitIoDone(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [this] { return ioDone; });
}

}  // namespace kolv::wire
