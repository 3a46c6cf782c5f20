#include "support/raw_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "util/text.h"

namespace kolv::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};
// An opening handshake larger than this is not one.
constexpr size_t kMaxRequest = 64 * 1024;

// Waits until fd is readable (or writable); false on timeout.
bool waitFd(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string acceptKey(const std::string& key) {
  const std::string in = key + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// The value of a request header (name compared without case), or empty.
std::string headerValue(const std::string& request, std::string_view name) {
  for (const auto& text : util::split(request, "\r\n")) {
    const std::string_view line = text;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (util::equalFold(line.substr(0, colon), name))
      return std::string(util::trimSpace(line.substr(colon + 1)));
  }
  return {};
}

}  // namespace

int WsFrame::closeCode() const {
  if (payload.size() < 2) return 0;
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

std::string encodeFrame(const WsFrame& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0xf)));
  const uint8_t mask = f.masked ? 0x80 : 0;
  const uint64_t n = f.payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  if (!f.masked) return out + f.payload;
  out.append(reinterpret_cast<const char*>(kMaskKey), 4);
  for (size_t i = 0; i < f.payload.size(); ++i)
    out.push_back(static_cast<char>(f.payload[i] ^ kMaskKey[i % 4]));
  return out;
}

std::string encodeFrame(WsOp op, std::string_view payload) {
  return encodeFrame(WsFrame{static_cast<uint8_t>(op), true, 0, false, std::string(payload)});
}

std::string closePayload(uint16_t code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}

RawWsPeer::RawWsPeer(int fd) : fd_(fd) {}

RawWsPeer::~RawWsPeer() {
  close();
}

void RawWsPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWsPeer::writeRaw(std::string_view bytes) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(fd_, POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  return bytes.empty();
}

bool RawWsPeer::fill(size_t want, Clock::time_point until) {
  char buf[65536];
  while (in_.size() < want) {
    if (ended_ || fd_ < 0 || !waitFd(fd_, POLLIN, until)) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
    }
  }
  return true;
}

std::optional<WsFrame> RawWsPeer::readFrame(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  if (!fill(2, until)) return std::nullopt;
  WsFrame f;
  const auto b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
  f.fin = b0 & 0x80;
  f.rsv = (b0 >> 4) & 7;
  f.opcode = b0 & 0xf;
  f.masked = b1 & 0x80;
  size_t header = 2;
  uint64_t len = b1 & 0x7f;
  const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (!fill(header + extra, until)) return std::nullopt;
  if (extra) {
    len = 0;
    for (size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<uint8_t>(in_[header + i]);
    header += extra;
  }
  if (len > (uint64_t{1} << 31)) return std::nullopt;
  const size_t keyAt = header;
  if (f.masked) header += 4;
  if (!fill(header + len, until)) return std::nullopt;
  f.payload = in_.substr(header, len);
  if (f.masked)
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ in_[keyAt + i % 4]);
  in_.erase(0, header + len);
  note(f);
  return f;
}

void RawWsPeer::note(const WsFrame& f) {
  if (f.is(WsOp::kPong)) pongs_.push_back(f.payload);
  if (f.is(WsOp::kClose)) closeCodes_.push_back(f.closeCode());
}

std::optional<std::string> RawWsPeer::readMessage(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::string message;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto f = readFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    if (f->opcode & 0x8) continue;  // control frames are noted by readFrame
    message += f->payload;
    if (f->fin) return message;
  }
}

bool RawWsPeer::waitEnd(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!ended_) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (!readFrame(left) && !ended_) {
      // A malformed frame or the time ran out: drop what is buffered and keep waiting for the end.
      in_.clear();
      if (Clock::now() >= until) return false;
    }
  }
  return true;
}

RawWsServer::RawWsServer(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

RawWsServer::~RawWsServer() {
  ::close(fd_);
}

std::string RawWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::unique_ptr<RawWsPeer> RawWsServer::accept(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  if (!waitFd(fd_, POLLIN, until)) return nullptr;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  auto peer = std::make_unique<RawWsPeer>(fd);

  // The request ends with an empty line; nothing follows it until the handshake is answered.
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > kMaxRequest || !waitFd(fd, POLLIN, until)) return nullptr;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return nullptr;
    if (n > 0) request.append(buf, static_cast<size_t>(n));
  }
  const std::string key = headerValue(request, "Sec-WebSocket-Key");
  if (key.empty()) return nullptr;
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  if (!peer->writeRaw(response)) return nullptr;
  return peer;
}

}  // namespace kolv::testing
