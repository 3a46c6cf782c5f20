#include "web/web_server.h"

#include <fmt/format.h>

#include <deque>

#include "beast.h"
#include "server.h"
#include "web/embedded_files.h"
#include "web/web_client.h"
#include "web/web_console.h"

namespace kolv::devbackend::web {

struct WebServer::Shared {
  WebConsole& console;
  WebLimits limits;
  size_t active = 0;
  int lastClient = 0;
};

namespace {

constexpr std::string_view kSocketPath = "/ws";
// The page loads its scripts and styles from this server only; no inline script runs (the
// terminal library adds style elements of its own).
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; font-src 'self' data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

using SharedPtr = std::shared_ptr<WebServer::Shared>;

// One connection's place under the limit, given back when the connection ends.
class Slot {
 public:
  explicit Slot(SharedPtr shared) : shared_(std::move(shared)) { ++shared_->active; }
  ~Slot() { --shared_->active; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  WebServer::Shared& shared() { return *shared_; }

 private:
  SharedPtr shared_;
};

// A page's WebSocket: messages go to the console; what the console sends waits in a queue of
// bounded size.
class ClientSession : public WebClient, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(int id, beast::tcp_stream&& stream, std::unique_ptr<Slot> slot)
      : WebClient(id), slot_(std::move(slot)), ws_(std::move(stream)) {}

  void start(http::request<http::empty_body> upgrade) {
    const auto& limits = slot_->shared().limits;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.requestTimeout;
    timeouts.idle_timeout = std::chrono::seconds(60);  // a ping at 30 s, gone at 60 s
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(limits.maxMessageBytes);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      self->slot_->shared().console.clientJoined(self);
      self->readNext();
      self->writeNext();
    });
  }

  void send(std::string text) override {
    if (finished_) return;
    if (queuedBytes_ + text.size() > slot_->shared().limits.maxQueuedBytes) {
      // A page that stopped reading; its queue would grow without end.
      close();
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    writeNext();
  }

  void close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish();
  }

 private:
  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      if (!self->ws_.got_text()) {
        self->close();  // the page sends text only
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->slot_->shared().console.clientMessage(*self, text);
      if (!self->finished_) self->readNext();
    });
  }

  void writeNext() {
    if (!open_ || writing_ || queue_.empty() || finished_) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (ec) {
                        self->finish();
                        return;
                      }
                      self->writeNext();
                    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    // A write in flight still uses the front message's bytes until it completes.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queuedBytes_ -= queue_.back().size();
      queue_.pop_back();
    }
    if (open_) slot_->shared().console.clientLeft(*this);
  }

  std::unique_ptr<Slot> slot_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

// One HTTP connection: GET requests answered in turn until the client closes or upgrades to the
// page's WebSocket.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : slot_(std::move(slot)), stream_(std::move(socket)) {}

  void start() { readNext(); }

 private:
  const WebLimits& limits() { return slot_->shared().limits; }

  void readNext() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxRequestBytes));
    parser_->body_limit(0);
    stream_.expires_after(limits().requestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      reply(http::status::request_header_fields_too_large, "request too large\n", false);
      return;
    }
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
      reply(http::status::payload_too_large, "this server takes no request bodies\n", false);
      return;
    }
    if (ec) {
      closeSend();
      return;
    }
    auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      reply(http::status::method_not_allowed, "only GET\n", req.keep_alive(), "GET");
      return;
    }
    if (path == kSocketPath) {
      const auto origin = req[http::field::origin];
      const auto host = req[http::field::host];
      if (!websocket::is_upgrade(req)) {
        reply(http::status::bad_request, "a WebSocket path\n", req.keep_alive());
      } else if (!isOwnOrigin({origin.data(), origin.size()}, {host.data(), host.size()})) {
        reply(http::status::forbidden, "only the console's own page may connect\n", false);
      } else {
        WebServer::Shared& shared = slot_->shared();
        std::make_shared<ClientSession>(++shared.lastClient, std::move(stream_), std::move(slot_))
            ->start(parser_->release());
      }
      return;
    }
    const EmbeddedFile* file = findEmbeddedFile(path);
    if (!file) {
      reply(http::status::not_found, "not found\n", req.keep_alive());
      return;
    }
    auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok,
                                                                             req.version());
    res->set(http::field::content_type, file->contentType);
    setCommonHeaders(*res);
    res->body() = {file->body.data(), file->body.size()};
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body() = {};
    write(res);
  }

  template <class Response>
  static void setCommonHeaders(Response& res) {
    res.set(http::field::cache_control, "no-cache");
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
  }

  void reply(http::status status, std::string_view text, bool keepAlive,
             std::string_view allow = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    if (!allow.empty()) res->set(http::field::allow, std::string(allow));
    setCommonHeaders(*res);
    res->body() = std::string(text);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    write(res);
  }

  template <class Response>
  void write(const std::shared_ptr<Response>& res) {
    stream_.expires_after(limits().requestTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          self->closeSend();
                          return;
                        }
                        self->readNext();
                      });
  }

  void closeSend() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::unique_ptr<Slot> slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

bool isLocalHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    const size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    const std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    name = name.substr(1, end - 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (name == "localhost") return true;
  beast::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec && !name.empty();
}

bool isOwnOrigin(std::string_view origin, std::string_view host) {
  return !host.empty() && isLocalHost(host) && origin.starts_with("http://") &&
         origin.substr(7) == host;
}

WebServer::WebServer(asio::io_context& ioc, WebConsole& console, WebLimits limits)
    : ioc_(ioc), acceptor_(ioc), shared_(std::make_shared<Shared>(Shared{console, limits})) {}

WebServer::~WebServer() = default;

bool WebServer::listen(const wire::ListenAddress& address, std::string* err) {
  return openAcceptor(acceptor_, address.ip, address.port, err);
}

unsigned short WebServer::port() const {
  return acceptorPort(acceptor_);
}

bool WebServer::loopback() const {
  beast::error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  return !ec && local.address().is_loopback();
}

void WebServer::start() {
  acceptNext();
}

void WebServer::stop() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void WebServer::acceptNext() {
  acceptor_.async_accept(
      ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!ec) {
          if (self->shared_->active >= self->shared_->limits.maxConnections) {
            beast::error_code ignored;
            socket.close(ignored);  // over the limit: closed at once
          } else {
            std::make_shared<PageSession>(std::move(socket), std::make_unique<Slot>(self->shared_))
                ->start();
          }
        }
        self->acceptNext();
      });
}

}  // namespace kolv::devbackend::web
