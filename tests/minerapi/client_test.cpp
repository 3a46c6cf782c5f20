#include <gtest/gtest.h>

#include "minerapi/client.h"
#include "support/http_test_server.h"

using namespace kolv::minerapi;
using kolv::testing::HttpRequest;
using kolv::testing::HttpResponse;
using kolv::testing::HttpTestServer;
using kolv::testing::HttpWrite;

namespace {

Endpoint at(const HttpTestServer& s) {
  return Endpoint{"127.0.0.1", static_cast<uint16_t>(s.port())};
}

TEST(MinerAPIClient, ReadsAnswersWhateverTheirFraming) {
  HttpTestServer server([](const HttpRequest& req) {
    if (req.path() == "/length") return HttpResponse::text(200, R"({"a":1})");
    if (req.path() == "/missing") return HttpResponse::text(404, "no such page");
    HttpResponse r;
    if (req.path() == "/chunked") {
      r.raw =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
          "chunked\r\n\r\n3\r\n{\"a\r\n4;x=y\r\n\":1}\r\n0\r\n\r\n";
    } else {  // no length: the body ends where the connection does
      r.raw = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}";
    }
    return r;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (const char* path : {"/length", "/chunked", "/closed"}) {
    const Answer a = fetch(at(server), path, deadline);
    ASSERT_TRUE(a.ok) << path << ": " << a.error;
    EXPECT_TRUE(a.http);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"a":1})") << path;
  }
  const Answer missing = fetch(at(server), "/missing", deadline);
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Host"), at(server).text());
}

// Ports that are not a miner's API: each ends in a clear error, within the request's limit, and
// leaves no descriptor behind.
TEST(MinerAPIClient, HostilePortsEndInAnErrorWithinTheLimit) {
  HttpTestServer server([](const HttpRequest& req) {
    HttpResponse r;
    const std::string p = req.path();
    if (p == "/silent") return HttpResponse::silent();
    if (p == "/ssh") r.raw = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
    if (p == "/tls") r.raw = std::string("\x15\x03\x03\x00\x02\x02\x46", 7);
    if (p == "/huge") {
      r.stream = [](const HttpWrite& write) {
        const std::string block(65536, 'x');
        for (int i = 0; i < 160 && write(block);) ++i;  // 10 MB
      };
    }
    if (p == "/cut") r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
    return r;
  });
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/silent", "no answer within 1s"}, {"/ssh", "the answer is not HTTP"},
      {"/tls", "the answer is not HTTP"}, {"/huge", "the answer is larger than 1 MiB"},
      {"/cut", "the answer was cut off"},
  };
  for (const auto& [path, why] : cases) {
    const auto started = Clock::now();
    const Answer a = fetch(at(server), path, Clock::now() + std::chrono::seconds(30));
    EXPECT_FALSE(a.ok) << path;
    EXPECT_EQ(a.error, why) << path;
    // A bound, not a speed: the request gives up at its own limit, not the caller's 30 s.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << path;
  }
}

TEST(MinerAPIClient, RefusedAndUnroutable) {
  // A port nobody listens on: bind one, learn its number, close it.
  uint16_t port;
  {
    HttpTestServer gone([](const HttpRequest&) { return HttpResponse::text(200, ""); });
    port = static_cast<uint16_t>(gone.port());
  }
  const Answer refused = fetch({"127.0.0.1", port}, "/", Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Connection refused");
  const Answer past = fetch({"127.0.0.1", port}, "/", Clock::now());
  EXPECT_EQ(past.error, "no time left in this tick");
  EXPECT_EQ(fetch({"rig.local", port}, "/", Clock::now() + std::chrono::seconds(1)).error,
            "not a numeric address");
}

TEST(MinerAPIClient, HttpAnswerParser) {
  bool notHttp = false;
  EXPECT_FALSE(parseHttpAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false, &notHttp));
  EXPECT_FALSE(notHttp);
  EXPECT_FALSE(parseHttpAnswer("HTTP/1.1 2x0 OK\r\n\r\n", true, &notHttp));
  EXPECT_TRUE(notHttp);
  EXPECT_FALSE(parseHttpAnswer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, &notHttp));
  EXPECT_TRUE(notHttp);
  EXPECT_FALSE(parseHttpAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
                               &notHttp));
  EXPECT_TRUE(notHttp);
  EXPECT_FALSE(
      parseHttpAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "FFFFFFFFFFFFFFFFFFFF\r\n",
                      false, &notHttp));
  EXPECT_TRUE(notHttp);
  const auto ok =
      parseHttpAnswer("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nab", false, &notHttp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 500);
  EXPECT_EQ(ok->body, "ab");
}

}  // namespace
