#include "minerapi/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.h"
#include "util/text.h"

namespace kolv::minerapi {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Waits for events on fd until the time; false on timeout.
bool pollUntil(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Fills a socket address from a numeric address; the family, or AF_UNSPEC when it is not one.
int socketAddress(const Endpoint& at, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (::inet_pton(AF_INET, at.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(at.port);
    *len = sizeof *v4;
    return AF_INET;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (::inet_pton(AF_INET6, at.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(at.port);
    *len = sizeof *v6;
    return AF_INET6;
  }
  return AF_UNSPEC;
}

Answer failed(std::string why) {
  Answer a;
  a.error = std::move(why);
  return a;
}

Answer notHttpAnswer() {
  Answer a = failed("the answer is not HTTP");
  a.notHttp = true;
  return a;
}

// False once the text's start shows it is no HTTP/1.x answer; a text too short to tell may be one.
bool mayBeHttp(std::string_view text) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  const size_t n = std::min(text.size(), kPrefix.size());
  return text.substr(0, n) == kPrefix.substr(0, n);
}

std::string requestText(const Endpoint& at, Request request) {
  if (isRawRequest(request)) return std::string(request);
  return "GET " + std::string(request) + " HTTP/1.1\r\nHost: " + at.text() +
         "\r\nAccept: application/json\r\nUser-Agent: kolv-agent\r\nConnection: close\r\n\r\n";
}

// The connected socket, or the reason there is none.
util::UniqueFd connectTo(const Endpoint& at, Clock::time_point deadline, std::string* why) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const int family = socketAddress(at, &addr, &len);
  if (family == AF_UNSPEC) {
    *why = "not a numeric address";
    return {};
  }
  util::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *why = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      *why = std::strerror(errno);
      return {};
    }
    if (!pollUntil(fd.get(), POLLOUT, std::min(deadline, Clock::now() + kConnectTimeout))) {
      *why = "no connection within 200ms";
      return {};
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) {
      *why = std::strerror(err);
      return {};
    }
  }
  return fd;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!pollUntil(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The body of a chunked message, or nullopt until its last chunk has arrived.
std::optional<std::string> dechunk(std::string_view s, bool* bad) {
  std::string out;
  for (;;) {
    const size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = s.substr(0, eol);
    sizeText = sizeText.substr(0, sizeText.find(';'));
    size_t size = 0;
    bool any = false;
    for (const char c : util::trimSpace(sizeText)) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0 || size > kMaxAnswerBytes) {
        *bad = true;
        return std::nullopt;
      }
      size = size * 16 + static_cast<size_t>(d);
      any = true;
    }
    if (!any) {
      *bad = true;
      return std::nullopt;
    }
    s.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (s.size() < size + 2) return std::nullopt;
    out.append(s.substr(0, size));
    s.remove_prefix(size + 2);
  }
}

}  // namespace

std::string Endpoint::text() const {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

bool parseHttpHead(std::string_view head, HttpHead* out) {
  const auto lines = util::split(head, "\r\n");
  if (lines.empty() || !lines[0].starts_with("HTTP/1.")) return false;
  const auto statusLine = util::fields(lines[0]);
  const auto status = statusLine.size() >= 2 ? util::parseInt(statusLine[1]) : std::nullopt;
  if (!status || *status < 100 || *status > 999) return false;
  out->status = static_cast<int>(*status);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = util::toLower(util::trimSpace(lines[i].substr(0, colon)));
    const std::string_view value = util::trimSpace(std::string_view(lines[i]).substr(colon + 1));
    if (name == "content-length") {
      const auto n = util::parseInt(value);
      if (!n || *n < 0) return false;
      out->length = static_cast<size_t>(*n);
    } else if (name == "transfer-encoding") {
      out->chunked = util::toLower(value).find("chunked") != std::string::npos;
    }
  }
  return true;
}

std::optional<HttpAnswer> parseHttpAnswer(std::string_view text, bool closed, bool* notHttp) {
  *notHttp = !mayBeHttp(text);
  if (*notHttp) return std::nullopt;
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  HttpHead head;
  if (!parseHttpHead(text.substr(0, headEnd), &head)) {
    *notHttp = true;
    return std::nullopt;
  }
  const std::string_view body = text.substr(headEnd + 4);
  HttpAnswer a;
  a.status = head.status;
  if (head.chunked) {
    bool bad = false;
    auto whole = dechunk(body, &bad);
    *notHttp = bad;
    if (!whole) return std::nullopt;
    a.body = std::move(*whole);
  } else if (head.length) {
    if (body.size() < *head.length) return std::nullopt;
    a.body = std::string(body.substr(0, *head.length));
  } else {
    if (!closed) return std::nullopt;
    a.body = std::string(body);
  }
  return a;
}

Answer fetch(const Endpoint& at, Request request, Clock::time_point deadline) {
  deadline = std::min(deadline, Clock::now() + kRequestTimeout);
  if (Clock::now() >= deadline) return failed("no time left in this tick");
  std::string why;
  const util::UniqueFd fd = connectTo(at, deadline, &why);
  if (!fd) return failed(why);
  if (!sendAll(fd.get(), requestText(at, request), deadline))
    return failed("the request could not be sent");

  const bool raw = isRawRequest(request);
  std::string got;
  char buf[16384];
  bool closed = false;
  // The head is read once it has arrived; the whole answer is parsed only when it may be complete,
  // so a large answer costs one pass.
  size_t headEnd = std::string::npos;
  HttpHead head;
  for (;;) {
    bool complete = closed;
    if (raw) {
      complete = complete || (!got.empty() && got.back() == '\0');
    } else if (!got.empty()) {
      if (!mayBeHttp(got)) return notHttpAnswer();
      if (headEnd == std::string::npos) {
        headEnd = got.find("\r\n\r\n");
        if (headEnd != std::string::npos &&
            !parseHttpHead(std::string_view(got).substr(0, headEnd), &head))
          return notHttpAnswer();
      }
      if (headEnd != std::string::npos) {
        const size_t bodySize = got.size() - headEnd - 4;
        complete = complete || (head.length && bodySize >= *head.length) ||
                   (head.chunked && got.ends_with("\r\n\r\n"));
      }
    }
    if (complete) {
      Answer a;
      a.ok = true;
      if (raw) {
        a.body = std::move(got);
        return a;
      }
      bool notHttp = false;
      auto http = parseHttpAnswer(got, closed, &notHttp);
      if (http) {
        a.http = true;
        a.status = http->status;
        a.body = std::move(http->body);
        return a;
      }
      if (notHttp) return notHttpAnswer();
      if (closed) return failed("the answer was cut off");
    }
    if (closed) return failed(got.empty() ? "closed without an answer" : "the answer was cut off");
    if (!pollUntil(fd.get(), POLLIN, deadline)) {
      return failed(got.empty() ? "no answer within 1s" : "the answer did not end within 1s");
    }
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.size() > kMaxAnswerBytes + sizeof buf)
        return failed("the answer is larger than 1 MiB");
    } else if (n == 0) {
      closed = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      if (got.empty()) return failed(std::strerror(errno));
      closed = true;
    }
  }
}

}  // namespace kolv::minerapi
