#pragma once

// One request to a miner's API over plain sockets with poll: an HTTP/1.1 GET or a raw cgminer-style
// line. Every step is bounded (connect, whole request, answer size), so a port that accepts and
// never answers, speaks another protocol or floods costs at most the time given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "minerapi/dialect.h"

namespace kolv::minerapi {

using Clock = std::chrono::steady_clock;

// Where an API listens: a numeric IPv4 or IPv6 address and a port.
struct Endpoint {
  std::string host;  // "127.0.0.1", "::1", "10.0.0.5"
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  bool operator<(const Endpoint& o) const { return host != o.host ? host < o.host : port < o.port; }
  // "127.0.0.1:4444", "[::1]:4444"
  std::string text() const;
};

inline constexpr auto kConnectTimeout = std::chrono::milliseconds(200);
inline constexpr auto kRequestTimeout = std::chrono::seconds(1);
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Answer {
  bool ok = false;       // a whole answer arrived (HTTP: any status)
  bool http = false;     // it was an HTTP answer
  int status = 0;        // HTTP status
  std::string body;      // de-chunked body, or the raw answer
  bool notHttp = false;  // what came back was no HTTP answer (another protocol, a raw API)
  std::string error;     // why there is no answer: "connection refused", "no answer within 1s", ...
};

// Sends the request and reads the answer, all before deadline (and within kRequestTimeout; the
// connect within kConnectTimeout). Never throws.
Answer fetch(const Endpoint& at, Request request, Clock::time_point deadline);

// An HTTP/1.x head: its status and how its body is delimited. False when it is no HTTP head.
struct HttpHead {
  int status = 0;
  std::optional<size_t> length;
  bool chunked = false;
};
bool parseHttpHead(std::string_view head, HttpHead* out);

// An HTTP/1.x answer's status and body (chunked transfer coding undone); nullopt while the text
// is not a whole answer (closed: the body ends where the text does), or when it is no HTTP answer
// at all (*notHttp then set).
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> parseHttpAnswer(std::string_view text, bool closed, bool* notHttp);

}  // namespace kolv::minerapi
