#include "agent/metrics.h"
#include "agent/report_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using kolv::testing::FakeConn;
using kolv::testing::LogCapture;
using kolv::testing::RunCall;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;

constexpr const char* kGPUNamesQuery = "LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader";

Config settings() {
  Config s;
  s.machine = "rig-7";
  s.token = "tok-123";
  return s;
}

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A rig where every tool fails and no host file exists: the tick still sends a whole report.
TEST(MetricsTick, SendsOneBareEnvelopeInWireOrder) {
  TempDir root;
  ScriptedRunner runner;
  auto [conn, link] = FakeConn::makeLink();
  LogCapture logs;

  const auto before = std::time(nullptr);
  EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
  const auto after = std::time(nullptr);

  const auto frames = conn->frames();
  ASSERT_EQ(frames.size(), 1u);
  const std::string& frame = frames[0];
  ASSERT_FALSE(frame.empty());
  EXPECT_NE(frame.back(), '\n');

  const auto env = nlohmann::ordered_json::parse(frame);
  std::vector<std::string> keys;
  for (const auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "machine", "ts", "auth", "payload"}));
  EXPECT_EQ(env["type"], "metrics");
  EXPECT_EQ(env["machine"], "rig-7");
  EXPECT_EQ(env["auth"], nlohmann::ordered_json({{"token", "tok-123"}}));
  ASSERT_TRUE(env["ts"].is_number_integer());
  EXPECT_GE(env["ts"].get<int64_t>(), before);
  EXPECT_LE(env["ts"].get<int64_t>(), after);

  const auto& payload = env["payload"];
  EXPECT_TRUE(payload["gpu"].is_array() && payload["gpu"].empty());
  EXPECT_TRUE(payload["services"].is_array());
  EXPECT_FALSE(payload["cpu"].contains("tempC"));
  EXPECT_FALSE(payload["cpu"].contains("hashrate"));
  // The payload's own objects go out with their keys in ascending byte order.
  std::vector<std::string> payloadKeys;
  for (const auto& [k, v] : payload.items()) payloadKeys.push_back(k);
  EXPECT_TRUE(std::is_sorted(payloadKeys.begin(), payloadKeys.end())) << frame;

  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "collecting metrics...");
  EXPECT_TRUE(logs.contains("CPU temp collected: <nil>"));
  EXPECT_TRUE(logs.contains("CPU hashrate collected: \"\""));
  EXPECT_TRUE(logs.contains("GPUs collected: count=0"));
  EXPECT_TRUE(logs.contains("sending metrics (" + std::to_string(frame.size()) + " bytes)..."));
  EXPECT_EQ(lines.back(), "metrics sent successfully");
  // No GPU means no GPU query beyond the names query.
  EXPECT_EQ(runner.count(kGPUNamesQuery), 1u);
}

// A scrape shows the last report that was gathered; one whose tick failed midway leaves the one
// before in place.
TEST(MetricsTick, LastGatheredReportGoesToTheBoard) {
  TempDir root;
  std::atomic<bool> faulty{false};
  ScriptedRunner runner;
  runner.otherwise([&](const RunCall& call) -> executil::RunResult {
    if (faulty && call.key() == kGPUNamesQuery) throw std::runtime_error("reader fault");
    executil::RunResult r;
    r.kind = executil::ErrorKind::kProcess;
    r.error = "exit status 127";
    return r;
  });
  auto [conn, link] = FakeConn::makeLink();
  reportBoard().enable("rig-7");

  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
  const auto after = std::chrono::system_clock::now();
  const BoardView first = reportBoard().view();
  ASSERT_TRUE(first.report);
  EXPECT_EQ(first.report->cpuName, "N/A");
  EXPECT_GE(first.reportTime, before);
  EXPECT_LE(first.reportTime, after);
  EXPECT_GT(first.collectDuration.count(), 0);
  EXPECT_LE(first.collectDuration, after - before);

  faulty = true;
  EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
  EXPECT_EQ(reportBoard().view().report, first.report);
}

TEST(MetricsTick, FailedWriteEndsTheSession) {
  TempDir root;
  ScriptedRunner runner;
  auto [conn, link] = FakeConn::makeLink();
  conn->setFailing(true);
  LogCapture logs;

  EXPECT_FALSE(runMetricsTick(link, settings(), runner.host(root.path())));
  EXPECT_TRUE(conn->frames().empty());
  EXPECT_TRUE(hasLineStartingWith(logs.lines(), "sending metrics ("));
  EXPECT_EQ(logs.lines().back(), "ERROR: failed to send metrics: use of closed network connection");
  EXPECT_FALSE(logs.contains("metrics sent successfully"));
}

// A connection whose write throws (rather than refusing the frame) costs that tick only: the tick
// logs it and the next one is sent.
TEST(MetricsTick, WriteThatThrowsIsLoggedAndTheNextTickIsSent) {
  struct ThrowingConn : wire::Conn {
    std::atomic<int> calls{0};
    bool writeText(std::string_view, std::string*) override {
      if (calls++ == 0) throw std::runtime_error("write fault");
      return true;
    }
  };
  TempDir root;
  ScriptedRunner runner;
  auto conn = std::make_shared<ThrowingConn>();
  const wire::Link link{conn, std::make_shared<std::mutex>()};
  LogCapture logs;

  EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
  EXPECT_EQ(logs.lines().back(), "ERROR: failed to send metrics: write fault");
  EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
  EXPECT_EQ(conn->calls.load(), 2);
  EXPECT_EQ(logs.lines().back(), "metrics sent successfully");
}

// A fault escaping a reader halfway through (after the CPU readers, in the GPU reader) ends that
// tick only: nothing is sent, the session goes on and the next tick is sent as usual.
TEST(MetricsTick, FaultInAReaderIsLoggedAndTheNextTickIsSent) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string logged;
  };
  const Case cases[] = {
      {"standard exception",
       [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= size 2"); },
       "ERROR: panic during metrics collection: vector::_M_range_check: __n (which is 3) >= "
       "size 2"},
      {"anything else", [] { throw 42; }, "ERROR: panic during metrics collection: unknown fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    std::atomic<bool> faulty{true};
    ScriptedRunner runner;
    runner.otherwise([&](const RunCall& call) -> executil::RunResult {
      if (faulty && call.key() == kGPUNamesQuery) c.raise();
      executil::RunResult r;
      r.kind = executil::ErrorKind::kProcess;
      r.error = "exit status 127";
      return r;
    });
    auto [conn, link] = FakeConn::makeLink();

    {
      LogCapture logs;
      EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
      EXPECT_TRUE(conn->frames().empty());
      const auto lines = logs.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.logged);
      EXPECT_TRUE(logs.contains("collecting GPU metrics..."));
      EXPECT_FALSE(hasLineStartingWith(lines, "GPUs collected:"));
      EXPECT_FALSE(hasLineStartingWith(lines, "sending metrics"));
    }

    faulty = false;
    LogCapture logs;
    EXPECT_TRUE(runMetricsTick(link, settings(), runner.host(root.path())));
    ASSERT_EQ(conn->frames().size(), 1u);
    std::string err;
    const auto doc = wire::decode(conn->frames()[0], &err);
    ASSERT_TRUE(doc) << err;
    EXPECT_EQ((*doc)["type"], "metrics");
    EXPECT_EQ(logs.lines().back(), "metrics sent successfully");
  }
}

}  // namespace
}  // namespace kolv::agent
