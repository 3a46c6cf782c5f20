// The real session loop against a server that writes hand-built WebSocket frames: whatever the
// server sends, the agent answers it or fails the connection as a WebSocket client must, then
// reconnects; nothing crashes, wedges or leaks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.h"
#include "support/proc_probe.h"
#include "support/raw_ws_server.h"
#include "support/running_session.h"
#include "support/soak.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;
using kolv::testing::closePayload;
using kolv::testing::encodeFrame;
using kolv::testing::LogCapture;
using kolv::testing::openFdCount;
using kolv::testing::printFigure;
using kolv::testing::RawWsPeer;
using kolv::testing::RawWsServer;
using kolv::testing::RunningSession;
using kolv::testing::sessionSettings;
using kolv::testing::WsFrame;
using kolv::testing::WsOp;
using Clock = std::chrono::steady_clock;

constexpr auto op = [](WsOp o) { return static_cast<uint8_t>(o); };

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string ms(Clock::time_point since) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) +
         " ms";
}

// Ends the loop once the server side is gone: the stop then costs no closing handshake.
int stopAfterClosing(RunningSession& loop, std::unique_ptr<RawWsPeer>& peer) {
  peer.reset();
  return loop.stop();
}

// The next connection, once it has sent its heartbeat (the proof of a complete reconnect).
std::unique_ptr<RawWsPeer> acceptWithHeartbeat(RawWsServer& server) {
  auto peer = server.accept(10s);
  if (!peer) return nullptr;
  const auto hb = peer->readMessage();
  if (!hb) return nullptr;
  const auto v = wire::decode(*hb, nullptr);
  if (!v || wire::getString(*v, "type") != "heartbeat") return nullptr;
  return peer;
}

std::string command(const std::string& id, const std::string& cmd, const std::string& pad = {}) {
  wire::json msg = {
      {"type", "command"}, {"id", id}, {"command", "execute_command"}, {"params", {{"cmd", cmd}}}};
  if (!pad.empty()) msg["pad"] = pad;
  return wire::encode(msg);
}

// Reads messages until the command_result for id; its decoded JSON, or null.
wire::json resultFor(RawWsPeer& peer, const std::string& id, std::chrono::milliseconds t = 20s) {
  const auto until = Clock::now() + t;
  while (Clock::now() < until) {
    const auto m = peer.readMessage(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!m) break;
    auto v = wire::decode(*m, nullptr);
    if (v && wire::getString(*v, "type") == "command_result" && wire::getString(*v, "id") == id)
      return *v;
  }
  return nullptr;
}

// Reads until the client's close frame or the end of the stream; the close code (0 when the frame
// has none), or nullopt when the stream ended without one.
std::optional<int> closeFrom(RawWsPeer& peer) {
  while (auto f = peer.readFrame()) {
    if (f->is(WsOp::kClose)) return f->closeCode();
  }
  return std::nullopt;
}

TEST(FaultWsFrames, FragmentsWithPingsBetweenFormOneAnsweredCommand) {
  RawWsServer server;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);

  // Cut inside the two-byte "é", so the text is only valid UTF-8 once the fragments are joined.
  const std::string word = "fr\xc3\xa9gment";
  const std::string msg = command("frag-1", "printf %s " + word);
  const size_t cut1 = msg.find("\xc3") + 1, cut2 = msg.size() - 3;
  ASSERT_TRUE(peer->writeRaw(encodeFrame({op(WsOp::kText), false, 0, false, msg.substr(0, cut1)})));
  ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kPing, "between")));
  ASSERT_TRUE(peer->writeRaw(
      encodeFrame({op(WsOp::kContinuation), false, 0, false, msg.substr(cut1, cut2 - cut1)})));
  ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kPing, "")));
  ASSERT_TRUE(
      peer->writeRaw(encodeFrame({op(WsOp::kContinuation), true, 0, false, msg.substr(cut2)})));

  const auto res = resultFor(*peer, "frag-1");
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res["success"], true);
  EXPECT_EQ(res["stdout"], word);
  EXPECT_EQ(peer->pongs(), (std::vector<std::string>{"between", ""}));
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

TEST(FaultWsFrames, ServerPingsAreAnsweredWithTheSamePayload) {
  RawWsServer server;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);

  std::string allBytes;  // the longest control payload, every byte value from 0 up
  for (int i = 0; i < 125; ++i) allBytes.push_back(static_cast<char>(i * 2 + 1));
  const std::vector<std::string> payloads = {"", "ping", std::string("\0\xff\x80", 3), allBytes};
  for (const auto& p : payloads) ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kPing, p)));
  // A command after the pings: once its answer is in, every pong written before it is too.
  ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kText, command("after-pings", "true"))));
  ASSERT_TRUE(resultFor(*peer, "after-pings").is_object());
  EXPECT_EQ(peer->pongs(), payloads);
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

// A close from the server is answered with a close frame and the agent comes back on a new
// connection.
TEST(FaultWsFrames, ServerCloseIsAnsweredAndTheAgentReconnects) {
  struct Case {
    const char* name;
    std::string payload;
    int wantCode;  // the code the answer carries
  };
  const std::vector<Case> cases = {
      {"normal", closePayload(1000), 1000},
      {"going away with a reason", closePayload(1001, "restarting"), 1001},
      {"application code", closePayload(4001, "kicked"), 4001},
      // 1005 ("no status") may not go on the wire; a normal closure answers it.
      {"no status code", "", 1000},
  };
  RawWsServer server;
  LogCapture logs;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kClose, c.payload)));
    EXPECT_EQ(closeFrom(*peer), c.wantCode);
    peer->close();  // the server ends the TCP connection after the closing handshake
    peer = acceptWithHeartbeat(server);
    ASSERT_TRUE(peer) << "no reconnect";
    printFigure(std::string("ws-frames close ") + c.name + ": reconnected in " + ms(start));
  }
  size_t closedLines = 0;
  for (const auto& line : logs.lines()) closedLines += line == "connection closed by server";
  EXPECT_EQ(closedLines, cases.size());
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

// Frames a client must not accept: the agent fails the connection (with the close code the
// protocol gives, when it still sends one), reconnects, and ends up with no more threads or
// descriptors than it had.
TEST(FaultWsFrames, ProtocolViolationsFailTheConnectionAndTheAgentReconnects) {
  struct Case {
    const char* name;
    std::string bytes;
    int wantCode;              // the close code the agent sends
    bool serverEnds = false;   // the server ends the connection itself
    bool longRunOnly = false;  // each row costs the one-second reconnect wait
  };
  const std::string cmd = command("never", "touch /nonexistent/never");
  const auto frame = [](WsOp o, std::string payload, bool fin = true, uint8_t rsv = 0,
                        bool masked = false) {
    return encodeFrame(WsFrame{op(o), fin, rsv, masked, std::move(payload)});
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a text frame", frame(WsOp::kText, "{\"type\":\"\xff\xfe\"}"), 1007},
      {"UTF-8 cut at the end of a message", frame(WsOp::kText, "ok \xc3"), 1007, false, true},
      {"invalid UTF-8 across fragments",
       frame(WsOp::kText, "ab\xc3", false) + frame(WsOp::kContinuation, "("), 1007},
      {"reserved bit 1 on a text frame", frame(WsOp::kText, cmd, true, 4), 1002},
      {"reserved bit 3 on a ping", frame(WsOp::kPing, "x", true, 1), 1002, false, true},
      {"masked server frame", frame(WsOp::kText, cmd, true, 0, true), 1002},
      {"reserved opcode", encodeFrame(WsFrame{0x3, true, 0, false, "x"}), 1002},
      {"fragmented ping", frame(WsOp::kPing, "x", false), 1002},
      {"control payload over 125 bytes", frame(WsOp::kPing, std::string(126, 'p')), 1002, false,
       true},
      {"continuation without a start", frame(WsOp::kContinuation, cmd), 1002},
      {"new message inside a fragmented one",
       frame(WsOp::kText, "{", false) + frame(WsOp::kText, "}"), 1002, false, true},
      {"close with a reserved code", frame(WsOp::kClose, closePayload(1005)), 1002, false, true},
      {"close with a one-byte payload", frame(WsOp::kClose, "\x03"), 1002, false, true},
      {"stops mid-frame", frame(WsOp::kText, cmd).substr(0, 20), 0, true},
  };

  RawWsServer server;
  LogCapture logs;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);
  std::this_thread::sleep_for(200ms);
  const size_t threads0 = threadCount(), fds0 = openFdCount();

  size_t ran = 0;
  for (const auto& c : cases) {
    if (c.longRunOnly && !kolv::testing::soakMode()) continue;
    ++ran;
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    ASSERT_TRUE(peer->writeRaw(c.bytes));
    if (!c.serverEnds) {
      EXPECT_EQ(closeFrom(*peer), c.wantCode);
    }
    peer->close();
    peer = acceptWithHeartbeat(server);
    ASSERT_TRUE(peer) << "no reconnect";
    printFigure(std::string("ws-frames ") + c.name + ": reconnected in " + ms(start));
  }

  // The last connection still works.
  ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kText, command("still-there", "echo alive"))));
  const auto res = resultFor(*peer, "still-there");
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res["stdout"], "alive\n");

  // The old connections' threads wind down right after the new one is up.
  size_t threads1 = 0, fds1 = 0;
  for (int i = 0; i < 100; ++i) {
    threads1 = threadCount();
    fds1 = openFdCount();
    if (threads1 <= threads0 && fds1 <= fds0) break;
    std::this_thread::sleep_for(20ms);
  }
  printFigure("ws-frames after " + std::to_string(ran) + " failed connections: threads " +
              std::to_string(threads0) + " -> " + std::to_string(threads1) + ", fds " +
              std::to_string(fds0) + " -> " + std::to_string(fds1));
  EXPECT_LE(threads1, threads0);
  EXPECT_LE(fds1, fds0);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

// A server that never ends the TCP connection after the closing handshake (the client waits for
// that end) does not keep the agent from coming back.
TEST(FaultWsFrames, ServerThatKeepsTheSocketAfterAClosingHandshakeIsLeft) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"after the server's close", encodeFrame(WsOp::kClose, closePayload(1001))},
      {"after a protocol error", encodeFrame(WsFrame{0x3, true, 0, false, "x"})},
  };
  RawWsServer server;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    ASSERT_TRUE(peer->writeRaw(bytes));
    EXPECT_TRUE(closeFrom(*peer));
    auto next = acceptWithHeartbeat(server);  // peer stays open meanwhile
    ASSERT_TRUE(next) << "no reconnect while the old socket stays open";
    EXPECT_TRUE(peer->waitEnd(1s)) << "the agent did not end the old connection";
    printFigure(std::string("ws-frames socket kept open ") + name + ": reconnected in " +
                ms(start));
    peer = std::move(next);
  }
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

// No size limit on inbound messages: a 16 MiB command is read and answered, in one frame or in
// many.
TEST(FaultWsFrames, SixteenMebibyteCommandIsAnswered) {
  constexpr size_t kSize = 16 << 20;
  RawWsServer server;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);

  // In 1 MiB fragments as well on long runs.
  std::vector<size_t> fragments = {kSize};
  if (kolv::testing::soakMode()) fragments.push_back(size_t{1} << 20);
  for (const size_t fragment : fragments) {
    const std::string id = "big-" + std::to_string(fragment);
    const size_t overhead = command(id, "echo big", "x").size() - 1;
    const std::string msg = command(id, "echo big", std::string(kSize - overhead, 'x'));
    ASSERT_EQ(msg.size(), kSize);
    const auto start = Clock::now();
    for (size_t at = 0; at < msg.size(); at += fragment) {
      const bool first = at == 0, last = at + fragment >= msg.size();
      ASSERT_TRUE(peer->writeRaw(encodeFrame(WsFrame{op(first ? WsOp::kText : WsOp::kContinuation),
                                                     last, 0, false, msg.substr(at, fragment)})));
    }
    const auto res = resultFor(*peer, id, 60s);
    ASSERT_TRUE(res.is_object()) << "fragments of " << fragment;
    EXPECT_EQ(res["stdout"], "big\n");
    printFigure("ws-frames 16 MiB message in " + std::to_string(fragment) +
                "-byte frames answered in " + ms(start));
  }
  EXPECT_EQ(stopAfterClosing(loop, peer), 0);
}

// A server that stalls in the middle of a frame leaves the read pending (no read deadline), but a
// stop still sends the close frame and ends the loop.
TEST(FaultWsFrames, StopEndsTheLoopWhileAFrameIsHalfReceived) {
  RawWsServer server;
  RunningSession loop(sessionSettings(server.url()));
  auto peer = acceptWithHeartbeat(server);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->writeRaw(encodeFrame(WsOp::kText, std::string(1000, 'x')).substr(0, 100)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(loop.running());
  const auto start = Clock::now();
  EXPECT_EQ(loop.stop(), 0);
  printFigure("ws-frames stop with a half-received frame: ended in " + ms(start));
  peer->waitEnd(2s);
  EXPECT_EQ(peer->closeCodes(), std::vector<int>{1000});
}

}  // namespace
}  // namespace kolv::agent
