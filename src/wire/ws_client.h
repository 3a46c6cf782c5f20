#pragma once

// The WebSocket connection to the backend (ws and wss). Beast streams are not thread-safe, so every
// operation runs on the connection's own I/O thread; the methods below post to that thread and
// block until the operation has completed. At most one read, one data write, one ping and one close
// frame are in flight at a time, which is what Beast allows: the session's reader task is the only
// reader, and data writers hold the link's write mutex.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "wire/conn.h"
#include "wire/url.h"

namespace kolv::wire {

// What lives on the connection's I/O thread (wire/ws_client_state.h).
struct WsState;

class WsClient final : public Conn {
 public:
  // Opens a connection: resolve, TCP connect, for wss a TLS handshake (system trust store, SNI,
  // host-name check), then the WebSocket handshake with no extra headers, no compression and no
  // time limit of its own. Schemes other than ws and wss fail like an unreachable server. Returns
  // nullptr with the error text on failure, or soon after stop is requested.
  static std::shared_ptr<WsClient> dial(const URL& url, std::stop_token stop, std::string* err);

  ~WsClient() override;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Reads the next data message, text or binary. Pings from the server are answered and a close
  // from the server is answered while reading. False with the error text when the connection is
  // closed or failed.
  bool read(std::string* message, std::string* err);

  // Sends one text frame.
  bool writeText(std::string_view frame, std::string* err) override;

  // Sends a ping control frame; fails when it is not written within the deadline or while an
  // earlier ping is still in flight.
  bool ping(std::string_view payload, std::chrono::milliseconds deadline, std::string* err);

  // Sends a close control frame with the status code and no reason text, within the deadline.
  bool closeFrame(uint16_t code, std::chrono::milliseconds deadline, std::string* err);

  // Closes the socket at once, without a closing handshake: pending operations (a blocked read
  // too) end with an error, the I/O thread ends and is joined. Later calls fail at once. Safe to
  // call more than once and from any thread but the I/O thread.
  void shutdown();

 private:
  WsClient(std::shared_ptr<WsState> state, std::thread io);

  std::shared_ptr<WsState> state_;
  std::thread io_;
  std::mutex joinMu_;
};

}  // namespace kolv::wire
