#include "agent/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fakes.h"
#include "support/running_session.h"
#include "support/ws_test_server.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using kolv::testing::LogCapture;
using kolv::testing::RunningSession;
using kolv::testing::WsTestServer;
using namespace std::chrono_literals;

Config settingsFor(const std::string& url) {
  Config s;
  s.ws = url;
  s.token = "tok-1";
  s.machine = "rig-7";
  s.interval = std::chrono::hours(1);
  return s;
}

bool waitForLog(const LogCapture& logs, const std::string& prefix,
                std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& line : logs.lines())
      if (line.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

void expectHeartbeat(WsTestServer& server) {
  const auto m = server.next();
  ASSERT_TRUE(m);
  const auto v = wire::json::parse(m->data);
  const int64_t ts = v["ts"];
  EXPECT_EQ(m->data, R"({"type":"heartbeat","machine":"rig-7","ts":)" + std::to_string(ts) +
                         R"(,"auth":{"token":"tok-1"}})"
                         "\n");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(now - ts), 60);
}

TEST(Session, HeartbeatRoutingAndCloseOnStop) {
  WsTestServer server;
  LogCapture logs;
  RunningSession loop(settingsFor(server.url()));
  ASSERT_TRUE(server.waitConnections(1));
  expectHeartbeat(server);
  EXPECT_TRUE(logs.contains("connecting to " + server.url() + " ..."));
  EXPECT_TRUE(logs.contains("connected"));

  // Not objects: logged and dropped; null: dropped silently; a binary command is a command.
  ASSERT_TRUE(server.sendText("[1,2]"));
  ASSERT_TRUE(server.sendText("hello there\n"));
  ASSERT_TRUE(server.sendText("null"));
  ASSERT_TRUE(server.sendText(R"({"type":"status"})"));
  ASSERT_TRUE(server.sendBinary(
      R"({"type":"command","id":"b1","command":"execute_command","params":{"cmd":"echo hi"}})"));
  const auto res = server.next();
  ASSERT_TRUE(res);
  const auto v = wire::json::parse(res->data);
  EXPECT_EQ(v["id"], "b1");
  EXPECT_EQ(v["stdout"], "hi\n");
  size_t parseErrors = 0;
  for (const auto& line : logs.lines())
    if (line.rfind("Failed to parse command message: ", 0) == 0) ++parseErrors;
  EXPECT_EQ(parseErrors, 2u);

  EXPECT_EQ(loop.stop(), 0);
  EXPECT_EQ(server.closesReceived(), std::vector<int>{1000});
}

// A binary frame may carry strings the peer's own decoder reads leniently: bytes that are not UTF-8
// and lone surrogate escapes become U+FFFD, and the command is answered.
TEST(Session, BinaryCommandWithBadUnicodeIsAnswered) {
  WsTestServer server;
  LogCapture logs;
  RunningSession loop(settingsFor(server.url()));
  ASSERT_TRUE(server.waitConnections(1));
  expectHeartbeat(server);
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    const char* id;
    std::string cmd;  // as it stands in the frame, between the quotes
    std::string want;
  } cases[] = {
      {"u1",
       "printf %s 'a\xff\xfe"
       "b'",
       "a" + kReplacement + kReplacement + "b"},
      {"u2", R"(printf %s 'x\ud800y')", "x" + kReplacement + "y"},
      {"u3", R"(printf %s '\udc00\ud83d\ude00')", kReplacement + "\xF0\x9F\x98\x80"},
      {"u4", R"(printf %s 'q\\ud800')", R"(q\ud800)"},
      {"u5",
       "printf %s '\xE2\x82"
       "z'",
       kReplacement + kReplacement + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(server.sendBinary(std::string(R"({"type":"command","id":")") + c.id +
                                  R"(","command":"execute_command","params":{"cmd":")" + c.cmd +
                                  R"("}})"));
    const auto res = server.next();
    ASSERT_TRUE(res);
    const auto v = wire::json::parse(res->data);
    EXPECT_EQ(v["id"], c.id);
    EXPECT_EQ(v["success"], true) << res->data;
    EXPECT_EQ(v["stdout"], c.want);
  }
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.rfind("Failed to parse command message: ", 0), std::string::npos) << line;
  EXPECT_EQ(loop.stop(), 0);
}

TEST(Session, ReconnectsAfterTheServerDropsWithoutGrowing) {
  WsTestServer server;
  LogCapture logs;
  RunningSession loop(settingsFor(server.url()));
  ASSERT_TRUE(server.waitConnections(1));
  expectHeartbeat(server);
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");

  constexpr size_t kReconnects = 3;
  for (size_t i = 2; i <= kReconnects + 1; ++i) {
    server.drop();
    ASSERT_TRUE(server.waitConnections(i));
    expectHeartbeat(server);
  }
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);

  const auto lines = logs.lines();
  const std::vector<std::string> cycle = {"connection closed by server", "reconnecting in 1s ...",
                                          "connecting to " + server.url() + " ...", "connected"};
  auto it = std::find(lines.begin(), lines.end(), cycle[0]);
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(std::vector<std::string>(it, std::min(it + 4, lines.end())), cycle);
  EXPECT_EQ(loop.stop(), 0);
}

TEST(Session, BacksOffWhileRefusedAndStopsDuringTheWait) {
  int port = 0;
  {
    WsTestServer gone;  // a port that is closed again
    port = gone.port();
  }
  const std::string url = "ws://agent:s3cret@127.0.0.1:" + std::to_string(port) + "/agent";
  LogCapture logs;
  RunningSession loop(settingsFor(url));
  ASSERT_TRUE(waitForLog(logs, "dial error: "));
  ASSERT_TRUE(waitForLog(logs, "connecting to", 5s));
  const std::string prefix = "dial error: dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
  std::this_thread::sleep_for(1500ms);  // past the first wait, into the second
  EXPECT_EQ(loop.stop(), 0);

  std::vector<std::string> waits;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    if (line.rfind("dial error: ", 0) != 0) continue;
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    waits.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s"}));
  EXPECT_TRUE(logs.contains("connecting to ws://agent:xxxxx@127.0.0.1:" + std::to_string(port) +
                            "/agent ..."));
}

TEST(Session, InvalidEndpointEndsWithStatusOne) {
  LogCapture logs;
  std::stop_source never;
  EXPECT_EQ(runSessionLoop(settingsFor("ws://bad host/agent"), never.get_token()), 1);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind("invalid ws url: ", 0), 0u) << logs.lines()[0];
}

// Every run blocks until released: a metrics tick wedged in a tool that never returns.
class BlockingRunner : public executil::Runner {
 public:
  executil::RunResult run(const executil::Deadline&, std::chrono::nanoseconds, const std::string&,
                          const std::vector<std::string>&) override {
    std::unique_lock lock(mu_);
    if (!startedAt_) startedAt_ = std::chrono::steady_clock::now();
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return {"", executil::ErrorKind::kProcess, "exit status 1"};
  }
  // When the first run started, once one has.
  std::optional<std::chrono::steady_clock::time_point> waitStarted(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return startedAt_.has_value(); });
    return startedAt_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  bool released_ = false;
};

// The watchdog pings a monitor sent, with their times.
class PingLog {
 public:
  std::function<void(const std::string&)> sender() {
    return [this](const std::string& m) {
      if (m != "WATCHDOG=1") return;
      std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    };
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Waits for a ping after t.
  bool waitAfter(std::chrono::steady_clock::time_point t, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !times_.empty() && times_.back() > t; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(SessionWatchdog, AWedgedTickStopsThePingsWithinTheBoundAndTheyResumeAfterIt) {
  LogCapture logs;
  WsTestServer server;
  BlockingRunner runner;
  const executil::Host host{&runner, ""};
  PingLog pings;
  ServiceMonitor::Options opt;
  opt.send = pings.sender();
  opt.watchdog = 200ms;  // a ping every 100 ms
  opt.bounds.tick = 100ms;
  opt.bounds.ping = 100ms;
  opt.bounds.write = 200ms;
  opt.bounds.margin = 200ms;
  ServiceMonitor monitor(opt);
  Config s = settingsFor(server.url());
  s.interval = 1s;
  std::stop_source stop;
  auto loop = std::async(std::launch::async,
                         [&] { return runSessionLoop(s, stop.get_token(), host, monitor); });
  // Whatever assertion ends the test, the loop is unblocked and stopped before it is waited for.
  struct Unwedge {
    BlockingRunner& runner;
    std::stop_source& stop;
    ~Unwedge() {
      runner.release();
      stop.request_stop();
    }
  } unwedge{runner, stop};

  const auto wedged = runner.waitStarted(30s);
  ASSERT_TRUE(wedged) << "no metrics tick started";
  // The session loop promised its next progress by its wake-up (when the tick started) plus a
  // ping, a tick and a write, plus the margin; one ping period later the last ping has gone out.
  const auto bound = *wedged + opt.bounds.ping + opt.bounds.tick + opt.bounds.write +
                     opt.bounds.margin + opt.watchdog / 2;
  EXPECT_TRUE(pings.waitAfter(*wedged - 1ms, 10s)) << "no ping while the session was healthy";
  ASSERT_TRUE(waitForLog(logs, "ERROR: watchdog: the session loop has made no progress for "));
  // Stuck for many periods; no ping may follow the bound (half a second allowed for a check that
  // was preempted before its send on a loaded machine).
  std::this_thread::sleep_until(bound + 2s);
  for (const auto& t : pings.times())
    EXPECT_LE(t, bound + 500ms)
        << "a ping came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(t - bound).count()
        << " ms past the bound";

  const auto released = std::chrono::steady_clock::now();
  runner.release();
  EXPECT_TRUE(pings.waitAfter(released, 30s)) << "the pings did not resume after the tick ended";
  EXPECT_TRUE(waitForLog(logs, "watchdog: every task makes progress again"));
  stop.request_stop();
  EXPECT_EQ(loop.get(), 0);
}

}  // namespace
}  // namespace kolv::agent
