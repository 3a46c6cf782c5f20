#pragma once

// A WebSocket server on 127.0.0.1 (a free port) for tests of the agent's client side: it records
// what the client sends (data messages, control frames, handshake headers) and can send, ping,
// close or drop on the latest connection. Header-only, so only the tests that use it compile Beast.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <future>

#include "util/text.h"

namespace kolv::testing {

class WsTestServer {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  WsTestServer();
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "/agent") const;

  // Waits until n connections have completed the opening handshake in total.
  bool waitConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t connections() const;

  // The next data message received on any connection, in arrival order.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The request headers of the latest opening handshake (lower-case names).
  std::map<std::string, std::string> lastRequestHeaders() const;
  // The request target of the latest opening handshake.
  std::string lastTarget() const;

  // Control frames received from the client on any connection.
  std::vector<std::string> pingsReceived() const;
  std::vector<std::string> pongsReceived() const;
  // Close codes received from the client, in order.
  std::vector<int> closesReceived() const;
  // Waits until a close frame has been received.
  bool waitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the latest connection has ended (read failed or closed).
  bool waitDisconnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // On the latest connection; each waits until the frame is written. False when there is none.
  bool sendText(const std::string& data);
  bool sendBinary(const std::string& data);
  bool sendPing(const std::string& payload);
  bool sendClose(uint16_t code);
  // Closes the latest connection's socket without a closing handshake.
  void drop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread io_;
};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

// Everything below runs on the server's one I/O thread, except the recorded state under mu.
struct WsTestServer::Impl : std::enable_shared_from_this<WsTestServer::Impl> {
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    bool ended = false;
  };

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<Conn> latest;          // I/O thread only
  std::vector<std::weak_ptr<Conn>> all;  // I/O thread only

  mutable std::mutex mu;
  std::condition_variable cv;
  size_t handshakes = 0;
  bool latestEnded = false;
  std::deque<Message> messages;
  std::vector<std::string> pings, pongs;
  std::vector<int> closes;
  std::map<std::string, std::string> headers;
  std::string target;

  void record(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      self->all.push_back(c);
      http::async_read(c->ws.next_layer(), c->buf, c->req, [self, c](beast::error_code ec, size_t) {
        if (ec) return;
        Impl* impl = self.get();  // the connection must not keep the server alive
        c->ws.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
          impl->record([&] {
            if (kind == websocket::frame_type::ping) impl->pings.emplace_back(payload);
            if (kind == websocket::frame_type::pong) impl->pongs.emplace_back(payload);
          });
        });
        c->ws.async_accept(c->req, [self, c](beast::error_code ec) {
          if (ec) return;
          self->latest = c;
          self->record([&] {
            ++self->handshakes;
            self->latestEnded = false;
            self->headers.clear();
            for (const auto& f : c->req)
              self->headers[util::toLower(std::string(f.name_string()))] = std::string(f.value());
            self->target = std::string(c->req.target());
          });
          self->readLoop(c);
        });
      });
      self->accept();
    });
  }

  void readLoop(std::shared_ptr<Conn> c) {
    c->ws.async_read(c->buf, [self = shared_from_this(), c](beast::error_code ec, size_t) {
      if (ec) {
        c->ended = true;
        self->record([&] {
          if (ec == websocket::error::closed) self->closes.push_back(c->ws.reason().code);
          if (c == self->latest) self->latestEnded = true;
        });
        return;
      }
      Message m{beast::buffers_to_string(c->buf.data()), c->ws.got_binary()};
      c->buf.consume(c->buf.size());
      self->record([&] { self->messages.push_back(std::move(m)); });
      self->readLoop(c);
    });
  }

  // Runs op(conn, done) on the I/O thread for the latest connection and waits for done.
  template <class Op>
  bool onLatest(Op op) {
    auto result = std::make_shared<std::promise<bool>>();
    auto fut = result->get_future();
    net::post(ioc, [self = shared_from_this(), op, result] {
      if (!self->latest || self->latest->ended) return result->set_value(false);
      op(self->latest, [result](beast::error_code ec) { result->set_value(!ec); });
    });
    return fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready && fut.get();
  }
};

inline WsTestServer::WsTestServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  io_ = std::thread([impl = impl_] { impl->ioc.run(); });
}

inline WsTestServer::~WsTestServer() {
  // Close everything and let the pending operations finish, so no handler keeps the state alive.
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& weak : impl->all)
      if (auto c = weak.lock()) c->ws.next_layer().socket().close(ec);
    impl->latest.reset();
  });
  io_.join();
}

inline std::string WsTestServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

inline bool WsTestServer::waitConnections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->handshakes >= n; });
}

inline size_t WsTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

inline std::optional<WsTestServer::Message> WsTestServer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty(); }))
    return std::nullopt;
  Message m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

inline std::map<std::string, std::string> WsTestServer::lastRequestHeaders() const {
  std::lock_guard lock(impl_->mu);
  return impl_->headers;
}

inline std::string WsTestServer::lastTarget() const {
  std::lock_guard lock(impl_->mu);
  return impl_->target;
}

inline std::vector<std::string> WsTestServer::pingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

inline std::vector<std::string> WsTestServer::pongsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

inline std::vector<int> WsTestServer::closesReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

inline bool WsTestServer::waitClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->closes.empty(); });
}

inline bool WsTestServer::waitDisconnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->handshakes > 0 && impl_->latestEnded; });
}

inline bool WsTestServer::sendText(const std::string& data) {
  return impl_->onLatest([data](auto c, auto done) {
    auto copy = std::make_shared<std::string>(data);
    c->ws.text(true);
    c->ws.async_write(net::buffer(*copy), [copy, done](beast::error_code ec, size_t) { done(ec); });
  });
}

inline bool WsTestServer::sendBinary(const std::string& data) {
  return impl_->onLatest([data](auto c, auto done) {
    auto copy = std::make_shared<std::string>(data);
    c->ws.binary(true);
    c->ws.async_write(net::buffer(*copy), [copy, done](beast::error_code ec, size_t) { done(ec); });
  });
}

inline bool WsTestServer::sendPing(const std::string& payload) {
  return impl_->onLatest([payload](auto c, auto done) {
    c->ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                     [done](beast::error_code ec) { done(ec); });
  });
}

inline bool WsTestServer::sendClose(uint16_t code) {
  return impl_->onLatest([code](auto c, auto done) {
    c->ws.async_close(websocket::close_reason(code), [done](beast::error_code ec) { done(ec); });
  });
}

inline void WsTestServer::drop() {
  impl_->onLatest([](auto c, auto done) {
    beast::error_code ec;
    c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    c->ws.next_layer().socket().close(ec);
    done({});
  });
}

}  // namespace kolv::testing
