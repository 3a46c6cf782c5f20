#pragma once

// The WebSocket side of one agent connection, for either layer under it (plain TCP or TLS). Each
// is instantiated in a translation unit of its own (agent_session.cpp, agent_session_tls.cpp):
// Beast's composed operations are heavy to compile.

#include <fmt/format.h>

#include <deque>
#include <memory>

#include "agent.h"
#include "agent_hub.h"
#include "beast.h"

namespace kolv::devbackend::detail {

template <class Stream>
std::string remoteOf(Stream& stream) {
  beast::error_code ec;
  const auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  return ec ? "?" : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// Stream is the layer under the WebSocket: a plain TCP stream or a TLS stream.
template <class Stream>
class AgentSession : public Agent, public std::enable_shared_from_this<AgentSession<Stream>> {
  using std::enable_shared_from_this<AgentSession<Stream>>::shared_from_this;

 public:
  AgentSession(int id, Stream&& stream, AgentHub& hub)
      : Agent(id, remoteOf(stream)), hub_(hub), ws_(std::move(stream)) {}

  void start(Request upgrade) {
    // The HTTP read left a deadline on the stream; a session lives as long as the agent wants.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      // Runs inside a read, which holds a reference to this session.
      if (kind == websocket::frame_type::ping) hub_.pinged(*this, std::string(payload));
    });
    ws_.async_accept(upgrade,
                     [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void send(std::string frame, bool binary) override {
    enqueue({binary ? Outgoing::Kind::kBinary : Outgoing::Kind::kText, std::move(frame)});
  }

  void close(uint16_t code) override { enqueue({Outgoing::Kind::kClose, {}, code}); }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish("dropped by the backend");
  }

 private:
  struct Outgoing {
    enum class Kind { kText, kBinary, kClose } kind;
    std::string data;
    uint16_t code = 0;
  };

  void onAccept(beast::error_code ec) {
    if (ec) {
      finish("handshake failed: " + ec.message());
      return;
    }
    open_ = true;
    hub_.connected(shared_from_this());
    readNext();
    writeNext();
  }

  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      const auto code = static_cast<uint16_t>(reason.code);
      hub_.closeReceived(*this, code, std::string(reason.reason.data(), reason.reason.size()));
      finish(fmt::format("{} (status {})",
                         closing_ ? "closed by the backend" : "closed by the agent", code));
      return;
    }
    if (ec) {
      finish(ec == asio::error::operation_aborted ? "dropped by the backend" : ec.message());
      return;
    }
    const bool binary = !ws_.got_text();
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    hub_.received(*this, binary, std::move(data));
    if (finished_) return;
    // A browser's terminal that is behind holds the agent's frames in the agent (and its shell
    // output in the terminal) rather than in this backend's memory.
    if (hub_.holdReads()) {
      held_ = true;
      return;
    }
    readNext();
  }

 public:
  void resumeReads() override {
    if (!held_ || finished_) return;
    held_ = false;
    readNext();
  }

 private:
  void enqueue(Outgoing out) {
    if (finished_ || closing_) return;
    queue_.push_back(std::move(out));
    writeNext();
  }

  void writeNext() {
    if (!open_ || writing_ || queue_.empty() || finished_) return;
    writing_ = true;
    Outgoing& out = queue_.front();
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->onWrite(ec);
    };
    if (out.kind == Outgoing::Kind::kClose) {
      closing_ = true;
      ws_.async_close(websocket::close_reason(out.code), done);
      return;
    }
    ws_.binary(out.kind == Outgoing::Kind::kBinary);
    ws_.async_write(asio::buffer(out.data), done);
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) queue_.pop_front();
    if (ec || closing_) {
      // Nothing more goes out; the read side notices the end of the connection and reports it.
      queue_.clear();
      return;
    }
    writeNext();
  }

  void finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    // A write in flight still uses the front frame's bytes until it completes.
    while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
    if (open_) hub_.disconnected(*this, why);
  }

  AgentHub& hub_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool held_ = false;  // no read pending: the hub held the reads
};

}  // namespace kolv::devbackend::detail
