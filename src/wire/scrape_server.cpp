#include "wire/scrape_server.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <map>
#include <optional>
#include <thread>

#include "util/guarded.h"
#include "util/log.h"

namespace kolv::wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 16;
// After a failed accept (out of descriptors) the listener rests instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(200);
constexpr const char* kIndexPage =
    "<html><body><a href=\"/metrics\">kolv-agent metrics</a></body></html>\n";

// Touched only on the server's thread.
struct Shared {
  ScrapeServer::PageFn page;
  ScrapeLimits limits;
  size_t active = 0;
  // Connections per client address: a client holding idle connections open takes no more than
  // its share, so a scraper on another address always finds a place.
  std::map<asio::ip::address, size_t> perPeer;

  bool admits(const asio::ip::address& peer) const {
    if (active >= limits.maxConnections) return false;
    const auto it = perPeer.find(peer);
    return it == perPeer.end() || it->second < limits.maxPerPeer;
  }
};

// One client: read the request head, answer once, close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const asio::ip::address& peer, Shared& shared)
      : stream_(std::move(socket)),
        shared_(shared),
        peer_(peer),
        buffer_(shared.limits.maxRequestBytes) {
    ++shared_.active;
    ++shared_.perPeer[peer_];
  }
  ~Connection() {
    --shared_.active;
    if (const auto it = shared_.perPeer.find(peer_);
        it != shared_.perPeer.end() && --it->second == 0)
      shared_.perPeer.erase(it);
  }

  void start() {
    parser_.header_limit(static_cast<uint32_t>(shared_.limits.maxRequestBytes));
    stream_.expires_after(shared_.limits.ioTimeout);
    http::async_read_header(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply(http::status::request_header_fields_too_large, "request too large\n");
    }
    // A client that went away or stalled past the limit gets nothing more.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) return reply(http::status::bad_request, "bad request\n");
    const auto& req = parser_.get();
    if (req.method() != http::verb::get) {
      return reply(http::status::method_not_allowed, "only GET is served\n", "GET");
    }
    const beast::string_view target = req.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    if (path == "/metrics") {
      std::string body;
      try {
        body = shared_.page();
      } catch (const std::exception& e) {
        util::logf("ERROR: metrics endpoint: formatting a scrape: {}", e.what());
        return reply(http::status::internal_server_error, "cannot format the metrics\n");
      }
      return reply(http::status::ok, std::move(body), nullptr, kExpositionContentType);
    }
    if (path == "/")
      return reply(http::status::ok, kIndexPage, nullptr, "text/html; charset=utf-8");
    reply(http::status::not_found, "not found: the metrics are at /metrics\n");
  }

  void reply(http::status status, std::string body, const char* allow = nullptr,
             const char* type = "text/plain; charset=utf-8") {
    response_.emplace(status, 11);
    response_->set(http::field::content_type, type);
    if (allow) response_->set(http::field::allow, allow);
    response_->keep_alive(false);
    response_->body() = std::move(body);
    response_->prepare_payload();
    stream_.expires_after(shared_.limits.ioTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->linger();
                      });
  }

  // Closing a socket with unread input resets the connection, and the client may lose the answer
  // (a refused POST or an oversized request): end the sending side, then read and drop what the
  // client still sends until it closes, within the time limit.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Once for the whole drain: a client that trickles bytes is not given more time.
    stream_.expires_after(shared_.limits.ioTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::array<char, 512> discard_;
};

}  // namespace

struct ScrapeServer::Impl {
  // Declared first so that it outlives the handlers the I/O context destroys.
  Shared shared;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  ListenAddress local;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      // Beyond the bounds, the newcomer is closed at once (its socket goes out of scope here);
      // so is one whose address is already gone.
      beast::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      if (!pec && shared.admits(peer.address())) {
        std::make_shared<Connection>(std::move(socket), peer.address(), shared)->start();
      }
      accept();
    });
  }

  void run() {
    for (;;) {
      if (util::logEscapes("metrics endpoint", [this] { ioc.run(); })) return;
    }
  }
};

ScrapeServer::ScrapeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ScrapeServer> ScrapeServer::start(const ListenAddress& addr, PageFn metricsPage,
                                                  const ScrapeLimits& limits, std::string* err) {
  auto impl = std::make_unique<Impl>();
  impl->shared.page = std::move(metricsPage);
  impl->shared.limits = limits;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(addr.ip, ec);
  const tcp::endpoint endpoint(ip, addr.port);
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(kBacklog, ec);
  if (ec) {
    if (err) *err = "cannot listen on " + addr.string() + ": " + ec.message();
    return nullptr;
  }
  const auto bound = impl->acceptor.local_endpoint(ec);
  impl->local = addr;
  if (!ec) impl->local.port = bound.port();
  impl->accept();
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    if (err) *err = std::string("cannot start the listener thread: ") + e.what();
    return nullptr;
  }
  return std::unique_ptr<ScrapeServer>(new ScrapeServer(std::move(impl)));
}

ScrapeServer::~ScrapeServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const ListenAddress& ScrapeServer::local() const {
  return impl_->local;
}

}  // namespace kolv::wire
