#include "wire/ws_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support/ws_test_server.h"
#include "util/fd.h"

namespace kolv::wire {
namespace {

using kolv::testing::WsTestServer;
using namespace std::chrono_literals;

std::shared_ptr<WsClient> dialOrFail(const std::string& text, std::string* err) {
  auto url = parseURL(text, err);
  if (!url) return nullptr;
  return WsClient::dial(*url, {}, err);
}

// A listening socket on 127.0.0.1 that never answers: the kernel completes TCP connects, nobody
// ever speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 8);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

 private:
  util::UniqueFd fd_;
  int port_ = 0;
};

TEST(WsClient, HandshakeSendsOnlyTheProtocolHeaders) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url("/agent?x=1"), &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_TRUE(server.waitConnections(1));
  EXPECT_EQ(server.lastTarget(), "/agent?x=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : server.lastRequestHeaders()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(server.lastRequestHeaders()["host"], "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WsClient, ExchangesTextBinaryAndControlFrames) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url(), &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_TRUE(server.waitConnections(1));

  ASSERT_TRUE(c->writeText("{\"a\":1}\n", &err)) << err;
  auto m = server.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\"a\":1}\n");
  EXPECT_FALSE(m->binary);

  ASSERT_TRUE(c->ping("ping", 5s, &err)) << err;

  // A server ping is answered while the client reads; binary and text messages read alike.
  std::string got;
  ASSERT_TRUE(server.sendPing("are you there"));
  ASSERT_TRUE(server.sendBinary(std::string("b\0in", 4)));
  ASSERT_TRUE(c->read(&got, &err)) << err;
  EXPECT_EQ(got, std::string("b\0in", 4));
  ASSERT_TRUE(server.sendText("t"));
  ASSERT_TRUE(c->read(&got, &err)) << err;
  EXPECT_EQ(got, "t");
  EXPECT_EQ(server.pingsReceived(), std::vector<std::string>{"ping"});
  EXPECT_EQ(server.pongsReceived(), std::vector<std::string>{"are you there"});
}

TEST(WsClient, LargeMessagesHaveNoSizeLimit) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url(), &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_TRUE(server.waitConnections(1));
  const std::string big(20 << 20, 'x');  // beyond Beast's default 16 MB limit
  // Read while the server writes: the message does not fit in the socket buffers.
  std::string got;
  auto reader = std::async(std::launch::async, [&] { return c->read(&got, &err); });
  ASSERT_TRUE(server.sendText(big));
  ASSERT_TRUE(reader.get()) << err;
  EXPECT_EQ(got.size(), big.size());
}

TEST(WsClient, CloseFrameCarriesTheStatusAndEndsTheRead) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url(), &err);
  ASSERT_NE(c, nullptr) << err;
  auto reader = std::async(std::launch::async, [&] {
    std::string msg, rerr;
    return c->read(&msg, &rerr);
  });
  ASSERT_TRUE(c->closeFrame(1000, 1s, &err)) << err;
  ASSERT_TRUE(server.waitClose());
  EXPECT_EQ(server.closesReceived(), std::vector<int>{1000});
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
}

TEST(WsClient, ServerCloseEndsTheRead) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url(), &err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_TRUE(server.waitConnections(1));
  auto reader = std::async(std::launch::async, [&] {
    std::string msg, rerr;
    return c->read(&msg, &rerr);
  });
  ASSERT_TRUE(server.sendClose(1001));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  // The client answered the close: the server's side ended cleanly.
  ASSERT_TRUE(server.waitDisconnected());
}

TEST(WsClient, ShutdownUnblocksAReadAndFailsLaterCalls) {
  WsTestServer server;
  std::string err;
  auto c = dialOrFail(server.url(), &err);
  ASSERT_NE(c, nullptr) << err;
  auto reader = std::async(std::launch::async, [&] {
    std::string msg, rerr;
    return c->read(&msg, &rerr);
  });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  c->shutdown();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(c->writeText("x", &err));
  EXPECT_EQ(err, "use of closed network connection");
  EXPECT_FALSE(c->ping("ping", 1s, &err));
  c->shutdown();  // twice is harmless
  ASSERT_TRUE(server.waitDisconnected());
}

TEST(WsClient, DialFailures) {
  int closedPort = 0;
  {
    SilentListener gone;  // a port that was free a moment ago and is closed again
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    std::vector<std::string> errorHas;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/agent", {"malformed ws or wss URL"}},
      {"ftp://127.0.0.1/agent", {"malformed ws or wss URL"}},
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/agent",
       {"dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": ", "refused"}},
  };
  for (const auto& tc : cases) {
    std::string err;
    EXPECT_EQ(dialOrFail(tc.url, &err), nullptr) << tc.url;
    for (const auto& part : tc.errorHas) EXPECT_NE(err.find(part), std::string::npos) << err;
  }
}

TEST(WsClient, DialEndsSoonAfterAStopRequest) {
  SilentListener silent;  // the opening handshake never gets an answer
  auto url = parseURL("ws://127.0.0.1:" + std::to_string(silent.port()) + "/agent", nullptr);
  ASSERT_TRUE(url);
  std::stop_source stop;
  auto dial = std::async(std::launch::async, [&] {
    std::string err;
    auto c = WsClient::dial(*url, stop.get_token(), &err);
    return std::make_pair(c == nullptr, err);
  });
  ASSERT_EQ(dial.wait_for(300ms), std::future_status::timeout);  // still waiting for the server
  stop.request_stop();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  const auto [failed, err] = dial.get();
  EXPECT_TRUE(failed);
  EXPECT_EQ(err, "operation canceled");
}

}  // namespace
}  // namespace kolv::wire
