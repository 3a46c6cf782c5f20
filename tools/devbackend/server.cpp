#include "server.h"

#include <chrono>

#include "agent_session.h"
#include "beast.h"
#include "http_api.h"

namespace kolv::devbackend {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::string_view kAgentPath = "/agent";

// One HTTP connection (Stream: a TCP stream, or a TLS stream past its handshake): requests
// answered in turn until the client closes or upgrades.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  using std::enable_shared_from_this<HttpSession<Stream>>::shared_from_this;

 public:
  HttpSession(Stream&& stream, Backend& backend, const HttpRoutes& routes)
      : stream_(std::move(stream)), backend_(backend), routes_(routes) {}

  void start() { readNext(); }

 private:
  void readNext() {
    req_ = {};
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, req_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      // end_of_stream is a client done with the connection; anything else is its own problem.
      closeSend();
      return;
    }
    const std::string target(req_.target().data(), req_.target().size());
    if (!routes_ && websocket::is_upgrade(req_) &&
        target.substr(0, target.find('?')) == kAgentPath) {
      startAgentSession(backend_.hub.nextId(), std::move(stream_), std::move(req_), backend_.hub);
      return;
    }
    HttpRequest request{std::string(req_.method_string()), target, std::move(req_.body())};
    HttpReply reply = routes_ ? routes_(request) : handleHttp(backend_, request);
    res_ = Response{static_cast<http::status>(reply.status), req_.version()};
    res_.set(http::field::content_type, reply.contentType);
    res_.keep_alive(req_.keep_alive());
    res_.body() = std::move(reply.body);
    res_.prepare_payload();
    http::async_write(
        stream_, res_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (ec || !res_.keep_alive()) {
      closeSend();
      return;
    }
    readNext();
  }

  void closeSend() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  Stream stream_;
  Backend& backend_;
  HttpRoutes routes_;
  beast::flat_buffer buffer_;
  Request req_;
  Response res_;
};

// The TLS handshake of a new connection, under the request time limit; then HTTP as usual. A
// refused handshake (the client distrusts the certificate) is shown, since that is what a user
// trying wss wants to know.
void startTls(tcp::socket&& socket, ssl::context& tls, Backend& backend, const HttpRoutes& routes) {
  auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), tls);
  const std::string remote = [&] {
    beast::error_code ec;
    const auto peer = beast::get_lowest_layer(*stream).socket().remote_endpoint(ec);
    return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
  }();
  beast::get_lowest_layer(*stream).expires_after(kRequestTimeout);
  stream->async_handshake(
      ssl::stream_base::server, [stream, remote, &backend, routes](beast::error_code ec) {
        if (ec) {
          backend.printer.line("tls handshake with " + remote + " failed: " + ec.message());
          return;
        }
        std::make_shared<HttpSession<TlsStream>>(std::move(*stream), backend, routes)->start();
      });
}

}  // namespace

Listener::Listener(asio::io_context& ioc, Backend& backend, ssl::context* tls, HttpRoutes routes)
    : ioc_(ioc), backend_(backend), tls_(tls), routes_(std::move(routes)), acceptor_(ioc) {}

bool openAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& address,
                  unsigned short port, std::string* err) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    *err = "bad address " + address + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint{addr, port};
  if (acceptor.open(endpoint.protocol(), ec) ||
      acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    *err = ec.message();
    return false;
  }
  return true;
}

unsigned short acceptorPort(const asio::ip::tcp::acceptor& acceptor) {
  beast::error_code ec;
  return acceptor.local_endpoint(ec).port();
}

bool Listener::listen(const std::string& address, unsigned short port, std::string* err) {
  return openAcceptor(acceptor_, address, port, err);
}

unsigned short Listener::port() const {
  return acceptorPort(acceptor_);
}

void Listener::start() {
  acceptNext();
}

void Listener::stop() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Listener::acceptNext() {
  acceptor_.async_accept(
      ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!ec && self->tls_) {
          startTls(std::move(socket), *self->tls_, self->backend_, self->routes_);
        } else if (!ec) {
          std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                           self->backend_, self->routes_)
              ->start();
        }
        self->acceptNext();
      });
}

}  // namespace kolv::devbackend
