#include <gtest/gtest.h>

#include <string>

#include "agent/handlers.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

using kolv::testing::ScriptedRunner;

const std::string kActive = "systemctl is-active -- 'pearl-miner'.service 2>/dev/null";
std::string journal(int64_t n) {
  return "journalctl -u 'pearl-miner'.service -n " + std::to_string(n) + " --no-pager 2>/dev/null";
}
std::string fortyLines() {
  std::string s;
  for (int i = 1; i <= 40; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(GetLogs, LimitRules) {
  struct Case {
    wire::json limit;  // null: key missing
    int64_t asked;     // the -n of the journal read
    int count;
  };
  const Case cases[] = {
      {5, 5, 5},  {2.9, 2, 2}, {nullptr, 100, 40}, {"5", 100, 40},          {true, 100, 40},
      {-3, 0, 0}, {0, 0, 0},   {-0.5, 0, 0},       {1e300, 2147483647, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    ScriptedRunner runner;
    runner.onOutput(kActive, "active\n");
    runner.onOutput(journal(c.asked), fortyLines());
    wire::json params = {{"processType", "gpu"}, {"serviceName", "ignored"}};
    if (!c.limit.is_null()) params["limit"] = c.limit;
    const auto res = handleGetLogs(params, runner.host());
    ASSERT_FALSE(res.error);
    EXPECT_EQ(runner.count(journal(c.asked)), 1u);
    ASSERT_TRUE(res.result["logs"].is_array());
    EXPECT_EQ(res.result["logs"].size(), static_cast<size_t>(c.count));
    EXPECT_EQ(res.result["count"], c.count);
    if (c.count > 0) {
      EXPECT_EQ(res.result["logs"].back(), "line 40");
    }
    EXPECT_EQ(res.result["serviceName"], "pearl-miner");
    EXPECT_EQ(res.result["source"], "journalctl:pearl-miner");
    EXPECT_EQ(res.result["processType"], "gpu");
  }
}

TEST(GetLogs, NoMinerGivesNullLogsAndTheTypeAsName) {
  ScriptedRunner runner;
  const auto res = handleGetLogs({{"processType", "chia"}, {"limit", 10}}, runner.host());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(res.result, (wire::json{{"logs", nullptr},
                                    {"count", 0},
                                    {"processType", "chia"},
                                    {"serviceName", "chia"},
                                    {"source", ""}}));
  // A missing type finds nothing and runs nothing.
  ScriptedRunner quiet;
  const auto empty = handleGetLogs(wire::json::object(), quiet.host());
  EXPECT_EQ(empty.result["logs"], nullptr);
  EXPECT_EQ(empty.result["serviceName"], "");
  EXPECT_TRUE(quiet.calls().empty());
}

TEST(GetLogs, EmptyLogIsAnEmptyArray) {
  ScriptedRunner runner;
  runner.onOutput(kActive, "active\n");
  runner.onOutput(journal(100), "\n  \n");
  const auto res = handleGetLogs({{"processType", "gpu"}}, runner.host());
  EXPECT_EQ(res.result["logs"], wire::json::array());
  EXPECT_EQ(res.result["count"], 0);
}

}  // namespace
}  // namespace kolv::agent
