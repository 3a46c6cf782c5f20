#pragma once

// The web console's listener: GET of the page and its files (built into the program), and one
// WebSocket path, "/ws", for the page's own connection. Everything else is refused. It is
// bounded like the agent's scrape endpoint: connections at once, request size, a time limit on
// each request, the size of a browser's message and of what waits to go to a browser.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// <utility> first: Boost 1.74's Asio headers use std::exchange without including it in C++20 mode.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "wire/listen_address.h"

namespace kolv::devbackend::web {

class WebConsole;

struct WebLimits {
  size_t maxConnections = 16;     // page loads and pages open at once; more are closed at once
  size_t maxRequestBytes = 8192;  // request line and headers; a larger request gets 431
  std::chrono::seconds requestTimeout{10};  // to read a request, and to write its answer
  size_t maxMessageBytes = 1024 * 1024;  // one message from a page (the page sends 64 KiB pieces)
  size_t maxQueuedBytes =
      64 * 1024 * 1024;  // waiting to go to one page; past it the page is dropped
};

class WebServer : public std::enable_shared_from_this<WebServer> {
 public:
  WebServer(boost::asio::io_context& ioc, WebConsole& console, WebLimits limits = {});
  ~WebServer();

  // Binds and listens (port 0 picks a free port); false with the reason on failure.
  bool listen(const wire::ListenAddress& address, std::string* err);
  unsigned short port() const;
  // Whether the address listened on is a loopback one.
  bool loopback() const;
  void start();
  void stop();

  struct Shared;

 private:
  void acceptNext();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
};

// True for a Host header a page on this machine sends ("127.0.0.1:8080", "[::1]:8080",
// "localhost:8080"): an address, never a name that some DNS could point here.
bool isLocalHost(std::string_view host);
// True when a WebSocket upgrade comes from the page this server served: its Origin is
// "http://" followed by the request's own Host, and that Host is an address (isLocalHost). Other
// sites open in the same browser are refused, and so are names rebound to this address.
bool isOwnOrigin(std::string_view origin, std::string_view host);

}  // namespace kolv::devbackend::web
