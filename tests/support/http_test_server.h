#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of the agent's HTTP clients (registration,
// update downloads). One thread per connection, one request per connection ("Connection: close"),
// plain POSIX sockets. The handler decides the answer; it can also hold the connection without
// answering, send raw bytes, or stream a body piece by piece.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kolv::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent on the request line, e.g. "/api/register?x=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// Writes bytes to the client; false once the client is gone or the server stops.
using HttpWrite = std::function<bool(std::string_view)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added for body
  std::string body;

  // Keep the connection open without answering until the client leaves or the server stops.
  bool noAnswer = false;
  // Send these bytes exactly as they are instead of a response built from the fields above.
  std::optional<std::string> raw;
  // Send the status line and headers (no Content-Length added), then let the function write the
  // body (slowly, truncated, huge...). The connection closes when it returns.
  std::function<void(const HttpWrite&)> stream;

  static HttpResponse text(int status, std::string body,
                           std::string contentType = "application/json");
  static HttpResponse silent();
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system.
  explicit HttpTestServer(HttpHandler handler);
  // Stops accepting, wakes every connection that waits and joins all threads.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostPort() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  // Every request that was read in full, in arrival order.
  std::vector<HttpRequest> requests() const;
  // Connections accepted, including those that never sent a valid HTTP request.
  int connections() const { return connections_.load(); }
  // Connections whose first bytes were not an HTTP request line (a TLS hello, for example).
  int badRequests() const { return badRequests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  bool waitFor(int fd, short events) const;

  HttpHandler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> badRequests_{0};
};

}  // namespace kolv::testing
