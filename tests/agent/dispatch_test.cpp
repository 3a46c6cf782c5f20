#include "agent/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/fakes.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

using kolv::testing::FakeConn;
using kolv::testing::ScriptedRunner;

// The keys of an object, in the order the encoding writes them.
std::vector<std::string> keysOf(const wire::json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Runs one message through handleCommand and returns the single frame it wrote.
std::string answer(const wire::json& msg, ScriptedRunner& runner) {
  auto [conn, link] = FakeConn::makeLink();
  handleCommand(link, readCommand(msg), runner.host());
  const auto frames = conn->frames();
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? "" : frames.front();
}

wire::json decoded(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n');
  return wire::json::parse(frame);
}

TEST(Dispatch, NamesOutsideTheTableFailWithoutRunningAnything) {
  for (const char* name : {"execute_commandx", "Execute_Command", "execute_command ", ""}) {
    ScriptedRunner runner;
    const auto res =
        decoded(answer({{"type", "command"}, {"id", "c1"}, {"command", name}}, runner));
    EXPECT_EQ(keysOf(res), (std::vector<std::string>{"duration", "exitCode", "id", "stderr",
                                                     "success", "type"}));
    EXPECT_EQ(res["stderr"], std::string("unknown command type: ") + name);
    EXPECT_EQ(res["success"], false);
    EXPECT_EQ(res["exitCode"], 1);
    EXPECT_EQ(res["id"], "c1");
    EXPECT_EQ(res["type"], "command_result");
    EXPECT_TRUE(res["duration"].is_number_integer());
    EXPECT_TRUE(runner.calls().empty());
  }
  ScriptedRunner runner;
  const auto noName = decoded(answer({{"type", "command"}, {"id", "c2"}}, runner));
  EXPECT_EQ(noName["stderr"], "unknown command type: ");
}

TEST(Dispatch, IdThatIsMissingOrNotATextIsEmpty) {
  for (const auto& id : {wire::json(), wire::json(42), wire::json::array({"x"})}) {
    ScriptedRunner runner;
    wire::json msg = {{"type", "command"}, {"command", "nope"}};
    if (!id.is_null()) msg["id"] = id;
    EXPECT_EQ(decoded(answer(msg, runner))["id"], "") << id;
  }
}

TEST(Dispatch, ParamsThatAreNotAnObjectReachTheHandlerAsNone) {
  for (const auto& params :
       {wire::json::array({{{"cmd", "uptime"}}}), wire::json("cmd=uptime"), wire::json(nullptr)}) {
    ScriptedRunner runner;
    const auto res = decoded(answer(
        {{"type", "command"}, {"id", "p"}, {"command", "execute_command"}, {"params", params}},
        runner));
    EXPECT_EQ(res["stderr"], "cmd parameter required") << params;
    EXPECT_TRUE(runner.calls().empty());
  }
}

TEST(Dispatch, SuccessMergesTheHandlersEntriesAfterTheStandardOnes) {
  ScriptedRunner runner;
  runner.onOutput("uptime -p", "up 3 days\n");
  const std::string frame = answer({{"type", "command"},
                                    {"id", "c7"},
                                    {"command", "execute_command"},
                                    {"params", {{"cmd", "uptime -p"}}}},
                                   runner);
  const auto res = decoded(frame);
  const std::string duration = res["duration"].dump();
  EXPECT_EQ(frame, R"({"duration":)" + duration +
                       R"(,"exitCode":0,"id":"c7","stderr":"","stdout":"up 3 days\n",)"
                       R"("success":true,"type":"command_result"})"
                       "\n");
}

TEST(Dispatch, FailureReportsOnlyTheErrorText) {
  ScriptedRunner runner;
  runner.onError("false x", "exit status 1");
  const auto res = decoded(answer({{"type", "command"},
                                   {"id", "f"},
                                   {"command", "execute_command"},
                                   {"params", {{"cmd", "false x"}}}},
                                  runner));
  EXPECT_EQ(keysOf(res),
            (std::vector<std::string>{"duration", "exitCode", "id", "stderr", "success", "type"}));
  EXPECT_EQ(res["stderr"], "exit status 1");
  EXPECT_EQ(res["exitCode"], 1);
  EXPECT_EQ(res["success"], false);
}

TEST(Dispatch, AHandlerThatThrowsStillGetsItsOneAnswer) {
  ScriptedRunner runner;
  runner.otherwise(
      [](const testing::RunCall&) -> executil::RunResult { throw std::runtime_error("boom"); });
  const auto res = decoded(answer({{"type", "command"},
                                   {"id", "t"},
                                   {"command", "execute_command"},
                                   {"params", {{"cmd", "a b"}}}},
                                  runner));
  EXPECT_EQ(res["success"], false);
  EXPECT_EQ(res["stderr"], "internal error: boom");
}

TEST(Dispatch, AHundredConcurrentCommandsAreEachAnsweredOnce) {
  auto [conn, link] = FakeConn::makeLink();
  constexpr int kCommands = 100;
  for (int i = 0; i < kCommands; ++i) {
    startCommand(link, readCommand({{"type", "command"},
                                    {"id", "id-" + std::to_string(i)},
                                    {"command", "execute_command"},
                                    {"params", {{"cmd", "echo " + std::to_string(i)}}}}));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (conn->frames().size() < kCommands && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a late duplicate would show

  std::map<std::string, int> answered;
  for (const auto& frame : conn->frames()) {
    const auto res = decoded(frame);
    const std::string id = res["id"];
    ++answered[id];
    EXPECT_EQ(res["success"], true) << frame;
    EXPECT_EQ(res["stdout"], id.substr(3) + "\n");
  }
  EXPECT_EQ(answered.size(), size_t{kCommands});
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
}

TEST(Dispatch, AResultForAClosedConnectionIsDroppedQuietly) {
  auto [conn, link] = FakeConn::makeLink();
  conn->setFailing(true);
  ScriptedRunner runner;
  testing::LogCapture logs;
  handleCommand(link, readCommand({{"type", "command"}, {"id", "x"}, {"command", "nope"}}),
                runner.host());
  EXPECT_TRUE(conn->frames().empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kolv::agent
