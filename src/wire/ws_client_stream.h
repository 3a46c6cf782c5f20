#pragma once

// The Beast stream behind WsClient, for plain (ws) and TLS (wss) connections. Each is instantiated
// in a translation unit of its own (ws_client_plain.cpp, ws_client_tls.cpp): Beast's composed
// operations are heavy to compile.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

#include "wire/ws_client_state.h"

namespace kolv::wire::wsstream {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// A read buffer that grew beyond this for one large message is given back afterwards.
inline constexpr size_t kKeepReadBuffer = 1 << 20;
// The payload limit of a control frame.
inline constexpr size_t kMaxControlPayload = 125;
// How long the client waits, after a close frame (its own, the server's, or one sent for a protocol
// error), for the server to end the TCP connection; then it ends it itself.
inline constexpr auto kClosingHandshakeLimit = std::chrono::seconds(2);
// TCP keep-alive as the Go runtime's dialer sets it: a dead peer is noticed by the kernel even on
// an idle connection.
inline constexpr int kKeepAliveSeconds = 15;

inline bool isIPAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

template <bool kTls>
class StreamState final : public WsState {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  StreamState() : resolver_(ioc), closeWatch_(ioc) {
    if constexpr (kTls) {
      tlsCtx_.emplace(ssl::context::tls_client);
      ws_.emplace(ioc, *tlsCtx_);
    } else {
      ws_.emplace(ioc);
    }
  }

  void dial(const WsTarget& t, std::shared_ptr<WsCompletion> c) override {
    resolver_.async_resolve(
        t.host, t.port,
        [this, self = shared_from_this(), t, c](error_code ec, tcp::resolver::results_type res) {
          if (ec) return c->finish("lookup " + t.host + ": " + ec.message());
          beast::get_lowest_layer(*ws_).async_connect(
              res, [this, self, t, c](error_code ec, const tcp::endpoint&) {
                if (ec) return c->finish("dial tcp " + t.hostHeader + ": " + ec.message());
                tuneSocket();
                if constexpr (kTls) {
                  tlsHandshake(t, c);
                } else {
                  wsHandshake(t, c);
                }
              });
        });
  }

  void read(std::shared_ptr<WsCompletion> c) override {
    readPending_ = true;
    watchClosing(false);
    ws_->async_read(readBuf_, [this, self = shared_from_this(), c](error_code ec, size_t) {
      readPending_ = false;
      closeWatch_.cancel();
      std::string err;
      if (ec) {
        err = ec.message();
      } else {
        try {
          c->message = beast::buffers_to_string(readBuf_.data());
        } catch (const std::exception& e) {
          err = e.what();
        }
      }
      readBuf_.consume(readBuf_.size());
      if (readBuf_.capacity() > kKeepReadBuffer) readBuf_.shrink_to_fit();
      c->finish(std::move(err));
    });
  }

  void write(std::string_view frame, std::shared_ptr<WsCompletion> c) override {
    ws_->async_write(
        net::buffer(frame.data(), frame.size()),
        [self = shared_from_this(), c](error_code ec, size_t) { c->finish(text(ec)); });
  }

  void ping(std::string payload, std::shared_ptr<WsCompletion> c) override {
    if (pingInFlight_) return c->finish("a ping is already in flight");
    if (payload.size() > kMaxControlPayload) payload.resize(kMaxControlPayload);
    pingInFlight_ = true;
    ws_->async_ping(websocket::ping_data(payload.data(), payload.size()),
                    [this, self = shared_from_this(), c](error_code ec) {
                      pingInFlight_ = false;
                      c->finish(text(ec));
                    });
  }

  void close(uint16_t code, std::shared_ptr<WsCompletion> c) override {
    if (closeInFlight_) return c->finish("a close frame is already in flight");
    closeInFlight_ = true;
    ws_->async_close(websocket::close_reason(code),
                     [this, self = shared_from_this(), c](error_code ec) {
                       closeInFlight_ = false;
                       c->finish(text(ec));
                     });
  }

  void closeSocket() override {
    resolver_.cancel();
    closeWatch_.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

 private:
  void tuneSocket() {
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(net::socket_base::keep_alive(true), ec);
    const int secs = kKeepAliveSeconds;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

  void tlsHandshake(const WsTarget& t, std::shared_ptr<WsCompletion> c) {
    if constexpr (kTls) {
      error_code ec;
      tlsCtx_->set_default_verify_paths(ec);
      if (ec) return c->finish("tls: loading the system trust store: " + ec.message());
      SSL_CTX_set_min_proto_version(tlsCtx_->native_handle(), TLS1_2_VERSION);
      auto& tls = ws_->next_layer();
      // Server name indication carries names only, never addresses.
      if (!isIPAddress(t.host) && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
        return c->finish("tls: cannot set the server name " + t.host);
      tls.set_verify_mode(ssl::verify_peer, ec);
      if (!ec) tls.set_verify_callback(ssl::host_name_verification(t.host), ec);
      if (ec) return c->finish("tls: " + ec.message());
      tls.async_handshake(ssl::stream_base::client,
                          [this, self = shared_from_this(), t, c](error_code ec) {
                            if (ec) return c->finish("tls handshake: " + tlsError(ec));
                            wsHandshake(t, c);
                          });
    }
  }

  // The handshake error, with the certificate check's own reason when that is what failed.
  std::string tlsError(const error_code& ec) {
    std::string text = ec.message();
    if constexpr (kTls) {
      const long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
      if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    return text;
  }

  void wsHandshake(const WsTarget& t, std::shared_ptr<WsCompletion> c) {
    // Beast's defaults already match what the backend expects; set them anyway so no default can
    // change under us: no compression, no timeouts, no inbound size limit (0 = unlimited), and
    // every message sent as one text frame.
    ws_->set_option(websocket::permessage_deflate{});
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->read_message_max(0);
    ws_->auto_fragment(false);
    ws_->text(true);
    res_.result(beast::http::status::unknown);  // tells "no response" from a refusal
    ws_->async_handshake(
        res_, t.hostHeader, t.path, [this, self = shared_from_this(), c](error_code ec) {
          std::string err;
          if (ec) {
            err = "websocket handshake: " + ec.message();
            if (res_.result_int() != 0 && res_.result() != beast::http::status::switching_protocols)
              err += " (HTTP " + std::to_string(res_.result_int()) + ")";
          } else {
            // Beast's handshake limit also bounds a closing handshake this client starts (the
            // close frame on a signal), in which it waits for the server's close and the end of
            // the TCP connection. Set only now: the opening handshake keeps no limit of its own.
            ws_->set_option(websocket::stream_base::timeout{kClosingHandshakeLimit,
                                                            websocket::stream_base::none(), false});
          }
          res_ = {};
          c->finish(std::move(err));
        });
  }

  static std::string text(const error_code& ec) { return ec ? ec.message() : std::string(); }

  // After a close frame from the server or a protocol error, Beast's pending read answers with a
  // close frame and then waits, with no time limit on that path, for the server to end the TCP
  // connection. A read that is still pending on a stream that has stopped being open for a whole
  // period ends the connection itself, so the reader reports the end as it should.
  void watchClosing(bool wasClosing) {
    closeWatch_.expires_after(kClosingHandshakeLimit);
    closeWatch_.async_wait([this, self = shared_from_this(), wasClosing](error_code ec) {
      if (ec || !readPending_) return;
      const bool closing = !ws_->is_open();
      if (closing && wasClosing) return closeSocket();
      watchClosing(closing);
    });
  }

  std::optional<ssl::context> tlsCtx_;
  tcp::resolver resolver_;
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type res_;
  beast::flat_buffer readBuf_;
  net::steady_timer closeWatch_;
  bool readPending_ = false;
  bool pingInFlight_ = false;
  bool closeInFlight_ = false;
};

}  // namespace kolv::wire::wsstream
