#include "wire/ws_client.h"

#include <exception>

#include "util/log.h"
#include "wire/ws_client_state.h"

namespace kolv::wire {
namespace {

// Go's text for an operation on a connection that is already closed; the backend-facing code only
// logs it.
constexpr const char* kClosed = "use of closed network connection";
// After a dial was cancelled, how long the I/O thread may take to wind down before it is left to
// finish on its own (only an address lookup in progress can take longer).
constexpr auto kAbandonAfter = std::chrono::milliseconds(300);

// The request target of the opening handshake: the escaped path ("/" when empty) and the query.
std::string requestTarget(const URL& url) {
  std::string target = url.opaque.empty() ? url.escapedPath() : url.opaque;
  if (target.empty()) target = "/";
  if (url.forceQuery || !url.rawQuery.empty()) target += "?" + url.rawQuery;
  return target;
}

}  // namespace

void WsClient::State::runIo() {
  // A handler never throws by design; should one do so anyway, the thread goes on serving the
  // others rather than ending the program.
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      util::logf("ERROR: websocket I/O: {}", e.what());
    } catch (...) {
      util::logf("ERROR: websocket I/O: unknown failure");
    }
  }
  {
    std::lock_guard lock(mu);
    ioDone = true;
  }
  cv.notify_all();
}

void WsClient::State::stop() {
  std::lock_guard lock(mu);
  if (stopped) return;
  stopped = true;
  boost::asio::post(ioc, [self = shared_from_this()] {
    self->closeSocket();
    self->guard.reset();
  });
}

bool WsClient::State::waitIoDone(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [this] { return ioDone; });
}

std::shared_ptr<WsClient> WsClient::dial(const URL& url, std::stop_token stop, std::string* err) {
  auto fail = [err](std::string text) -> std::shared_ptr<WsClient> {
    if (err) *err = std::move(text);
    return nullptr;
  };
  WsTarget t;
  if (url.scheme == "ws") {
    t.tls = false;
  } else if (url.scheme == "wss") {
    t.tls = true;
  } else {
    return fail("malformed ws or wss URL");
  }
  t.host = url.hostname();
  t.port = url.port().empty() ? (t.tls ? "443" : "80") : url.port();
  t.hostHeader = url.host;
  t.path = requestTarget(url);

  std::shared_ptr<State> state;
  std::thread io;
  try {
    state = t.tls ? makeTlsWsState() : makePlainWsState();
    io = std::thread([state] { state->runIo(); });
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  auto c = std::make_shared<WsCompletion>();
  state->post([state, t, c] { state->dial(t, c); });
  const bool finished = c->wait(stop);
  if (finished && c->error.empty())
    return std::shared_ptr<WsClient>(new WsClient(state, std::move(io)));

  state->stop();
  // An address lookup in progress cannot be interrupted; a cancelled dial must not hold up the
  // program's exit for it, so the thread is left to finish on its own (it owns the state).
  if (finished || state->waitIoDone(kAbandonAfter)) {
    io.join();
  } else {
    io.detach();
  }
  if (!finished) return fail("operation canceled");
  std::lock_guard lock(c->mu);
  return fail(c->error);
}

WsClient::WsClient(std::shared_ptr<State> state, std::thread io)
    : state_(std::move(state)), io_(std::move(io)) {}

WsClient::~WsClient() {
  shutdown();
}

bool WsClient::read(std::string* message, std::string* err) {
  auto c = std::make_shared<WsCompletion>();
  if (!state_->post([s = state_, c] { s->read(c); })) {
    if (err) *err = kClosed;
    return false;
  }
  c->wait();
  std::lock_guard lock(c->mu);
  if (!c->error.empty()) {
    if (err) *err = c->error;
    return false;
  }
  *message = std::move(c->message);
  return true;
}

bool WsClient::writeText(std::string_view frame, std::string* err) {
  auto c = std::make_shared<WsCompletion>();
  // frame stays valid: this call waits for the write without a deadline, and a shutdown makes the
  // write complete at once.
  if (!state_->post([s = state_, frame, c] { s->write(frame, c); })) {
    if (err) *err = kClosed;
    return false;
  }
  c->wait();
  std::lock_guard lock(c->mu);
  if (!c->error.empty()) {
    if (err) *err = c->error;
    return false;
  }
  return true;
}

bool WsClient::ping(std::string_view payload, std::chrono::milliseconds deadline,
                    std::string* err) {
  auto c = std::make_shared<WsCompletion>();
  if (!state_->post([s = state_, p = std::string(payload), c] { s->ping(p, c); })) {
    if (err) *err = kClosed;
    return false;
  }
  if (!c->waitFor(deadline)) {
    if (err) *err = "i/o timeout";
    return false;
  }
  std::lock_guard lock(c->mu);
  if (!c->error.empty()) {
    if (err) *err = c->error;
    return false;
  }
  return true;
}

bool WsClient::closeFrame(uint16_t code, std::chrono::milliseconds deadline, std::string* err) {
  auto c = std::make_shared<WsCompletion>();
  if (!state_->post([s = state_, code, c] { s->close(code, c); })) {
    if (err) *err = kClosed;
    return false;
  }
  if (!c->waitFor(deadline)) {
    if (err) *err = "i/o timeout";
    return false;
  }
  std::lock_guard lock(c->mu);
  if (!c->error.empty()) {
    if (err) *err = c->error;
    return false;
  }
  return true;
}

void WsClient::shutdown() {
  state_->stop();
  std::lock_guard lock(joinMu_);
  if (io_.joinable()) io_.join();
}

}  // namespace kolv::wire
