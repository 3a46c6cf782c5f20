#pragma once

// A WebSocket server on 127.0.0.1 that writes hand-built frames: after the opening handshake the
// test decides every byte, so it can send what a well-behaved server library never would
// (fragments with control frames between them, reserved bits, masked frames, invalid UTF-8, a
// frame cut short). It reads the client's frames back unmasked. Blocking and single-threaded: the
// test drives it, every wait has a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::testing {

// Frame opcodes (RFC 6455, 5.2).
enum class WsOp : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// One frame as it goes over the wire.
struct WsFrame {
  uint8_t opcode = 0;
  bool fin = true;
  uint8_t rsv = 0;  // the three reserved bits, in the low bits (RSV1 = 4)
  bool masked = false;
  std::string payload;  // unmasked

  bool is(WsOp op) const { return opcode == static_cast<uint8_t>(op); }
  // The status code of a close frame, or 0 when it carries none.
  int closeCode() const;
};

// Encodes a frame (with a masking key when masked is set; the key is fixed and non-zero).
std::string encodeFrame(const WsFrame& frame);
// Shorthand for a final, unmasked frame.
std::string encodeFrame(WsOp op, std::string_view payload);
// The payload of a close frame with this status code.
std::string closePayload(uint16_t code, std::string_view reason = {});

// One accepted connection, past the opening handshake.
class RawWsPeer {
 public:
  explicit RawWsPeer(int fd);
  ~RawWsPeer();
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  // Writes the bytes as they are; false when the client is gone.
  bool writeRaw(std::string_view bytes);
  // Reads the client's next frame; nullopt on end of stream, a malformed frame or the timeout.
  std::optional<WsFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads frames until a final data frame and returns its message (fragments joined); control
  // frames on the way are kept for pongs() and closeCodes(). nullopt when the stream ends first.
  std::optional<std::string> readMessage(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client ends the TCP stream (every frame before the end is read and dropped,
  // control frames kept as above); false when it is still open after the timeout.
  bool waitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the socket at once.
  void close();

  // Pong payloads and close status codes received from the client, in order.
  const std::vector<std::string>& pongs() const { return pongs_; }
  const std::vector<int>& closeCodes() const { return closeCodes_; }

 private:
  bool fill(size_t want, std::chrono::steady_clock::time_point until);
  void note(const WsFrame& f);

  int fd_;
  std::string in_;
  bool ended_ = false;
  std::vector<std::string> pongs_;
  std::vector<int> closeCodes_;
};

class RawWsServer {
 public:
  // Listens on a free port of 127.0.0.1, or on the given one.
  explicit RawWsServer(uint16_t port = 0);
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "/agent") const;

  // Takes the next connection and answers its opening handshake; nullptr on timeout or when the
  // request is not a WebSocket upgrade.
  std::unique_ptr<RawWsPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kolv::testing
