#include "wire/ws_client.h"

#include <exception>
#include <optional>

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
  // Built by appending: GCC 12 at -O2 takes assigning a literal here for an overlapping copy
  // (a false -Wrestrict).
  std::string target = url.opaque.empty() ? url.escapedPath() : url.opaque;
  if (target.empty()) target.push_back('/');
  if (url.forceQuery || !url.rawQuery.empty()) target.append(1, '?').append(url.rawQuery);
  return target;
}

bool fail(std::string* err, std::string text) {
  if (err) *err = std::move(text);
  return false;
}

// Runs op(state, completion) on the I/O thread and waits until it has finished, or until limit when
// one is given. The operation's error text goes to err, a read's data to message.
template <class Op>
bool await(const std::shared_ptr<WsState>& state, Op op,
           std::optional<std::chrono::milliseconds> limit, std::string* err,
           std::string* message = nullptr) {
  auto c = std::make_shared<WsCompletion>();
  if (!state->post([s = state, c, op = std::move(op)] { op(*s, c); })) return fail(err, kClosed);
  if (!limit) {
    c->wait();
  } else if (!c->waitFor(*limit)) {
    return fail(err, "i/o timeout");
  }
  std::lock_guard lock(c->mu);
  if (!c->error.empty()) return fail(err, c->error);
  if (message) *message = std::move(c->message);
  return true;
}

}  // namespace

std::shared_ptr<WsClient> WsClient::dial(const URL& url, std::stop_token stop, std::string* err) {
  auto failDial = [err](std::string text) -> std::shared_ptr<WsClient> {
    fail(err, std::move(text));
    return nullptr;
  };
  WsTarget t;
  if (url.scheme == "ws") {
    t.tls = false;
  } else if (url.scheme == "wss") {
    t.tls = true;
  } else {
    return failDial("malformed ws or wss URL");
  }
  t.host = url.hostname();
  t.port = url.port().empty() ? (t.tls ? "443" : "80") : url.port();
  t.hostHeader = url.host;
  t.path = requestTarget(url);

  std::shared_ptr<WsState> state;
  std::thread io;
  try {
    state = t.tls ? makeTlsWsState() : makePlainWsState();
    io = std::thread([state] { state->runIo(); });
  } catch (const std::exception& e) {
    return failDial(e.what());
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
  if (!finished) return failDial("operation canceled");
  std::lock_guard lock(c->mu);
  return failDial(c->error);
}

WsClient::WsClient(std::shared_ptr<WsState> state, std::thread io)
    : state_(std::move(state)), io_(std::move(io)) {}

WsClient::~WsClient() {
  shutdown();
}

bool WsClient::read(std::string* message, std::string* err) {
  return await(
      state_, [](WsState& s, auto c) { s.read(c); }, std::nullopt, err, message);
}

bool WsClient::writeText(std::string_view frame, std::string* err) {
  // frame stays valid: this call waits for the write without a deadline, and a shutdown makes the
  // write complete at once.
  return await(
      state_, [frame](WsState& s, auto c) { s.write(frame, c); }, std::nullopt, err);
}

bool WsClient::ping(std::string_view payload, std::chrono::milliseconds deadline,
                    std::string* err) {
  return await(
      state_, [p = std::string(payload)](WsState& s, auto c) { s.ping(p, c); }, deadline, err);
}

bool WsClient::closeFrame(uint16_t code, std::chrono::milliseconds deadline, std::string* err) {
  return await(
      state_, [code](WsState& s, auto c) { s.close(code, c); }, deadline, err);
}

void WsClient::shutdown() {
  state_->stop();
  std::lock_guard lock(joinMu_);
  if (io_.joinable()) io_.join();
}

}  // namespace kolv::wire
