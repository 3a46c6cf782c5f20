#include "wire/scrape_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace kolv::wire {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client socket, closed on destruction; from 127.0.0.1 unless another loopback
// source address is given.
class Client {
 public:
  explicit Client(uint16_t port, const char* source = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may already have closed: the answer tells
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything the server sends until it closes; nullopt when it is still open at the limit.
  std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return out;  // closed (a reset counts as closed)
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  util::UniqueFd fd_;
  bool connected_ = false;
};

std::string get(uint16_t port, const std::string& request, const char* source = nullptr) {
  Client c(port, source);
  EXPECT_TRUE(c.connected());
  c.send(request);
  return c.readToEnd().value_or("<still open>");
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

struct Served {
  std::atomic<int> pages{0};
  std::unique_ptr<ScrapeServer> server;

  explicit Served(ScrapeLimits limits = {}) {
    std::string err;
    server = ScrapeServer::start(
        ListenAddress{"127.0.0.1", 0},
        [this] {
          ++pages;
          return std::string("# TYPE up gauge\nup 1\n");
        },
        limits, &err);
    EXPECT_TRUE(server) << err;
  }
  uint16_t port() const { return server->local().port; }
};

TEST(ScrapeServer, AnswersOnlyGetOfTheTwoPages) {
  Served s;
  ASSERT_NE(s.port(), 0);
  const struct {
    const char* request;
    const char* status;
    const char* bodyHas;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
      {"GET /metrics?name[]=up HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "href=\"/metrics\""},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "/metrics"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed", "GET"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"BREW /pot HTCPCP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = get(s.port(), c.request);
    EXPECT_EQ(statusLine(answer), c.status) << c.request;
    EXPECT_NE(body(answer).find(c.bodyHas), std::string::npos) << c.request << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // Only the two real scrapes formatted a page.
  EXPECT_EQ(s.pages.load(), 2);
  const std::string ok = get(s.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(ok.find(std::string("Content-Type: ") + kExpositionContentType), std::string::npos);
  EXPECT_EQ(ok.find("Allow: GET"), std::string::npos) << "only refusals name the allowed method";
  EXPECT_NE(get(s.port(), "POST / HTTP/1.1\r\n\r\n").find("Allow: GET"), std::string::npos);
}

TEST(ScrapeServer, HugeRequestIsRefusedWithoutReadingIt) {
  ScrapeLimits limits;
  limits.maxRequestBytes = 1024;
  Served s(limits);
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  c.send("GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  const auto answer = c.readToEnd();
  ASSERT_TRUE(answer) << "the connection was left open";
  EXPECT_EQ(statusLine(*answer), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(s.pages.load(), 0);
}

TEST(ScrapeServer, SlowClientsAreDroppedAtTheTimeLimitWhileOthersAreServed) {
  ScrapeLimits limits;
  limits.ioTimeout = 400ms;
  Served s(limits);
  // Two slow clients: one sends half a request, one nothing at all (from other addresses than the
  // scrape's: one address holds two places at most).
  Client half(s.port(), "127.0.0.2"), silent(s.port(), "127.0.0.3");
  half.send("GET /metr");
  // A scrape beside them is answered in full.
  EXPECT_EQ(statusLine(get(s.port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // Both are dropped once the time limit has passed, with no answer at all.
  EXPECT_EQ(half.readToEnd().value_or("<open>"), "");
  EXPECT_EQ(silent.readToEnd().value_or("<open>"), "");
  EXPECT_EQ(s.pages.load(), 1);
}

TEST(ScrapeServer, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  ScrapeLimits limits;
  limits.maxConnections = 3;
  limits.maxPerPeer = 3;
  limits.ioTimeout = 60s;  // the held clients stay until they leave
  Served s(limits);
  // Accepted in the order they connect: these three take every place.
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < limits.maxConnections; ++i) {
    held.push_back(std::make_unique<Client>(s.port()));
  }
  // Every newcomer is closed without an answer, a scrape among them.
  for (int i = 0; i < 10; ++i) {
    Client surplus(s.port());
    EXPECT_EQ(surplus.readToEnd().value_or("<open>"), "");
  }
  EXPECT_EQ(get(s.port(), "GET /metrics HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(s.pages.load(), 0);
  for (auto& c : held) EXPECT_FALSE(c->readToEnd(10ms)) << "a held client was dropped";

  // One leaves; its place is free again as soon as the server has seen it go.
  held.pop_back();
  std::string answer;
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    answer = get(s.port(), "GET /metrics HTTP/1.1\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
}

// One client holding idle connections open takes two places at most: a scrape from another
// address is served all the while, and the client's surplus connections are closed at once.
TEST(ScrapeServer, OneAddressCannotTakeEveryPlace) {
  ScrapeLimits limits;
  limits.ioTimeout = 60s;
  Served s(limits);
  ASSERT_EQ(limits.maxPerPeer, 2u);
  std::vector<std::unique_ptr<Client>> hog;
  for (int i = 0; i < 4; ++i) hog.push_back(std::make_unique<Client>(s.port(), "127.0.0.2"));
  // The first two are held, the other two closed without an answer.
  EXPECT_FALSE(hog[0]->readToEnd(50ms));
  EXPECT_FALSE(hog[1]->readToEnd(50ms));
  EXPECT_EQ(hog[2]->readToEnd().value_or("<open>"), "");
  EXPECT_EQ(hog[3]->readToEnd().value_or("<open>"), "");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(statusLine(get(s.port(), "GET /metrics HTTP/1.1\r\n\r\n", "127.0.0.3")),
              "HTTP/1.1 200 OK");
  EXPECT_EQ(s.pages.load(), 5);
}

TEST(ScrapeServer, BusyAddressIsAClearError) {
  Served first;
  std::string err;
  auto second = ScrapeServer::start(
      ListenAddress{"127.0.0.1", first.port()}, [] { return std::string(); }, {}, &err);
  EXPECT_FALSE(second);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << err;
}

TEST(ScrapeServer, StopsWithClientsStillConnected) {
  auto s = std::make_unique<Served>();
  Client idle(s->port());
  ASSERT_TRUE(idle.connected());
  s.reset();  // must not hang on the idle client, nor leak it (the sanitizer build checks)
  EXPECT_EQ(idle.readToEnd().value_or("<open>"), "");
}

}  // namespace
}  // namespace kolv::wire
