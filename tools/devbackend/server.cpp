#include "server.h"

#include <chrono>

#include "agent_session.h"
#include "beast.h"
#include "http_api.h"

namespace kolv::devbackend {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::string_view kAgentPath = "/agent";

// One plain HTTP connection: requests answered in turn until the client closes or upgrades.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Backend& backend)
      : stream_(std::move(socket)), backend_(backend) {}

  void start() { readNext(); }

 private:
  void readNext() {
    req_ = {};
    stream_.expires_after(kRequestTimeout);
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
    if (websocket::is_upgrade(req_) && target.substr(0, target.find('?')) == kAgentPath) {
      startAgentSession(backend_.hub.nextId(), std::move(stream_), std::move(req_), backend_.hub);
      return;
    }
    const HttpReply reply =
        handleHttp(backend_, {std::string(req_.method_string()), target, std::move(req_.body())});
    res_ = Response{static_cast<http::status>(reply.status), req_.version()};
    res_.set(http::field::content_type, "application/json");
    res_.keep_alive(req_.keep_alive());
    res_.body() = reply.body;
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
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  Backend& backend_;
  beast::flat_buffer buffer_;
  Request req_;
  Response res_;
};

}  // namespace

Listener::Listener(asio::io_context& ioc, Backend& backend)
    : ioc_(ioc), backend_(backend), acceptor_(ioc) {}

bool Listener::listen(const std::string& address, unsigned short port, std::string* err) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    *err = "bad address " + address + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint{addr, port};
  if (acceptor_.open(endpoint.protocol(), ec) ||
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor_.bind(endpoint, ec) ||
      acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
    *err = ec.message();
    return false;
  }
  return true;
}

unsigned short Listener::port() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec).port();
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
        if (!ec) std::make_shared<HttpSession>(std::move(socket), self->backend_)->start();
        self->acceptNext();
      });
}

}  // namespace kolv::devbackend
