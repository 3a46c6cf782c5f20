#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "util/text.h"

namespace kolv::testing {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Whether the bytes received so far can still be the start of a request line ("METHOD SP").
bool plausibleRequestStart(std::string_view buf) {
  for (const char c : buf) {
    if (c == ' ') return true;
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalFold(k, name)) return v;
  return {};
}

std::string HttpRequest::path() const {
  return target.substr(0, target.find('?'));
}

HttpResponse HttpResponse::text(int status, std::string body, std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::silent() {
  HttpResponse r;
  r.noAnswer = true;
  return r;
}

HttpTestServer::HttpTestServer(HttpHandler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || stopFd_ < 0) throw std::runtime_error("http test server: socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http test server: bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string HttpTestServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpTestServer::url(std::string_view path) const {
  return "http://" + hostPort() + std::string(path);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Waits until fd is ready for events; false when the server stops first.
bool HttpTestServer::waitFor(int fd, short events) const {
  pollfd fds[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

void HttpTestServer::acceptLoop() {
  while (waitFor(listenFd_, POLLIN)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpTestServer::serve(int fd) {
  const HttpWrite write = [this, fd](std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  // Reads more bytes into buf; false on end of stream, error or stop.
  std::string buf;
  const auto readMore = [&] {
    char chunk[16384];
    while (true) {
      if (!waitFor(fd, POLLIN)) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };

  size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!plausibleRequestStart(buf) || buf.size() > kMaxHeaderBytes) {
      badRequests_++;
      return;
    }
    if (!readMore()) {
      if (!buf.empty()) badRequests_++;
      return;
    }
  }
  if (!plausibleRequestStart(buf)) {
    badRequests_++;
    return;
  }

  HttpRequest req;
  const auto headLines = util::split(std::string_view(buf).substr(0, headerEnd), "\r\n");
  const auto requestLine = util::split(headLines[0], " ");
  if (requestLine.size() != 3) {
    badRequests_++;
    return;
  }
  req.method = requestLine[0];
  req.target = requestLine[1];
  for (size_t i = 1; i < headLines.size(); ++i) {
    const size_t colon = headLines[i].find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(headLines[i].substr(0, colon),
                             std::string(util::trimSpace(headLines[i].substr(colon + 1))));
  }
  if (util::equalFold(req.header("Expect"), "100-continue") &&
      !write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return;
  }
  const auto length = util::parseInt(req.header("Content-Length"));
  const size_t want = length && *length > 0 ? static_cast<size_t>(*length) : 0;
  buf.erase(0, headerEnd + 4);
  while (buf.size() < want)
    if (!readMore()) return;
  req.body = buf.substr(0, want);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  HttpResponse resp = handler_(req);
  if (resp.noAnswer) {
    // Hold the connection until the client gives up or the server stops.
    char sink[4096];
    while (waitFor(fd, POLLIN) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return;
  }
  if (resp.raw) {
    write(*resp.raw);
  } else {
    std::string head =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    if (!resp.stream) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!write(head)) return;
    if (resp.stream) {
      resp.stream(write);
    } else {
      // Large bodies go out in pieces so a slow reader applies back-pressure.
      std::string_view body = resp.body;
      while (!body.empty()) {
        const size_t n = std::min<size_t>(body.size(), 64 * 1024);
        if (!write(body.substr(0, n))) return;
        body.remove_prefix(n);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket closes (avoids a reset on unread input).
  char sink[4096];
  pollfd fds[1] = {{fd, POLLIN, 0}};
  while (::poll(fds, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace kolv::testing
