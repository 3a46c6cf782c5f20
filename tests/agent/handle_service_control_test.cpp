#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/handlers.h"
#include "executil/run.h"
#include "support/proc_tree.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

using kolv::testing::ScriptedRunner;
using namespace std::chrono_literals;

executil::RunResult out(std::string s) {
  executil::RunResult r;
  r.output = std::move(s);
  return r;
}
executil::RunResult fail(std::string err,
                         executil::ErrorKind kind = executil::ErrorKind::kProcess) {
  executil::RunResult r;
  r.kind = kind;
  r.error = std::move(err);
  return r;
}

const std::string kPsXmrig = "ps aux | grep -i -- 'xmrig' | grep -v grep";
std::string cgroupLine(const std::string& pid) {
  return "cat /proc/" + pid + "/cgroup 2>/dev/null | grep system.slice | head -n 1";
}

// The probes of the miner lookup for "xmrig" (a named miner): active test, screen listing,
// process search. They run through login shells, the handler's own lines through bash -c.
bool isLookupProbe(const testing::RunCall& c) {
  return c.args.at(0) == "-lc";
}

std::vector<std::string> handlerLines(const ScriptedRunner& runner) {
  std::vector<std::string> keys;
  for (const auto& c : runner.calls()) {
    if (!isLookupProbe(c)) keys.push_back(c.key());
  }
  return keys;
}

// The agent (PID 100 in kolv-agent) with a terminal's editor 601 and a double-forked command 603,
// and a miner 2211 outside the agent.
const std::string& rigRoot() {
  static const testing::FakeProcTree tree;
  [[maybe_unused]] static const bool filled =
      (tree.add(601, 100, "kolv-agent").add(603, 1, "kolv-agent").add(2211, 1), true);
  return tree.root();
}

TEST(ServiceControl, SettlesTheNameThenRunsTheAction) {
  struct Case {
    const char* name;
    wire::json params;
    std::vector<std::pair<std::string, executil::RunResult>> answers;
    std::vector<std::string> lines;  // the handler's own bash -c lines, in order
    std::optional<std::string> error;
    std::string service;  // "serviceName" of the result
    bool lookup;          // whether the miner lookup may run
  };
  const std::vector<Case> cases = {
      {"given name ignores the process type",
       {{"action", "restart"}, {"serviceName", "pearl-miner"}, {"processType", "gpu"}},
       {{"sudo systemctl restart -- 'pearl-miner'", out("")}},
       {"sudo systemctl restart -- 'pearl-miner'"},
       std::nullopt,
       "pearl-miner",
       false},
      {"systemd miner found by type",
       {{"action", "stop"}, {"processType", "xmrig"}},
       {{"systemctl is-active -- 'xmrig'.service 2>/dev/null", out("active\n")},
        {"sudo systemctl stop -- 'xmrig'", out("")}},
       {"sudo systemctl stop -- 'xmrig'"},
       std::nullopt,
       "xmrig",
       true},
      {"cgroup fallback cuts the line end and .service",
       {{"action", "start"}, {"processType", "xmrig"}},
       {{kPsXmrig, out("root  2211  98.0  1.2 /usr/local/bin/xmrig -c /etc/xmrig.json\n")},
        {cgroupLine("2211"), out("0::/system.slice/cpu-miner.service\n")},
        {"sudo systemctl start -- 'cpu-miner'", out("")}},
       {kPsXmrig, cgroupLine("2211"), "sudo systemctl start -- 'cpu-miner'"},
       std::nullopt,
       "cpu-miner",
       true},
      {"a process outside system.slice leaves the name unresolved",
       {{"action", "start"}, {"processType", "xmrig"}},
       {{kPsXmrig, out("root  2211  98.0  1.2 ./xmrig\n")}, {cgroupLine("2211"), out("")}},
       {kPsXmrig, cgroupLine("2211")},
       "service name not found",
       "",
       true},
      {"the agent's own processes are passed over in the process list",
       {{"action", "restart"}, {"processType", "xmrig"}},
       {{kPsXmrig, out("root   100  0.1  0.1 /usr/bin/kolv-agent-bin\n"
                       "root   601  0.0  0.0 nano /etc/xmrig.json\n"
                       "root  2211  98.0  1.2 /usr/local/bin/xmrig\n")},
        {cgroupLine("2211"), out("0::/system.slice/cpu-miner.service\n")},
        {"sudo systemctl restart -- 'cpu-miner'", out("")}},
       {kPsXmrig, cgroupLine("2211"), "sudo systemctl restart -- 'cpu-miner'"},
       std::nullopt,
       "cpu-miner",
       true},
      {"only the agent's own processes name the type: as for no miner",
       {{"action", "stop"}, {"processType", "xmrig"}},
       {{"pgrep -af -- 'xmrig' 2>/dev/null | grep -v grep",
         out("601 nano /etc/xmrig.json\n603 bash -lc journalctl -u 'xmrig'.service\n")},
        {kPsXmrig, out("root   601  0.0  0.0 nano /etc/xmrig.json\n"
                       "root   603  0.0  0.0 bash -lc journalctl -u 'xmrig'.service\n")},
        {cgroupLine("601"), out("0::/system.slice/kolv-agent.service\n")},
        {cgroupLine("603"), out("0::/system.slice/kolv-agent.service\n")}},
       {kPsXmrig},
       "service name not found",
       "",
       true},
      {"a type naming the agent's unit never acts on the agent",
       {{"action", "stop"}, {"processType", "kolv-agent"}},
       {{"systemctl is-active -- 'kolv-agent'.service 2>/dev/null", out("active\n")},
        {"ps aux | grep -i -- 'kolv-agent' | grep -v grep",
         out("root   100  0.1  0.1 /usr/bin/kolv-agent-bin\n")},
        {cgroupLine("100"), out("0::/system.slice/kolv-agent.service\n")}},
       {"ps aux | grep -i -- 'kolv-agent' | grep -v grep"},
       "service name not found",
       "",
       true},
      {"a ps line without a numeric pid runs no cgroup read",
       {{"action", "start"}, {"processType", "xmrig"}},
       {{kPsXmrig, out("garbage;id\n")}},
       {kPsXmrig},
       "service name not found",
       "",
       true},
      {"neither name nor type, whatever the action",
       {{"action", "bogus"}},
       {},
       {},
       "service name not found",
       "",
       false},
      {"no params at all", wire::json::object(), {}, {}, "service name not found", "", false},
      {"Stop in capitals runs nothing",
       {{"action", "Stop"}, {"serviceName", "xmrig"}},
       {},
       {},
       "unknown action: Stop",
       "",
       false},
      {"non-string values count as missing",
       {{"action", 1}, {"serviceName", 2}, {"processType", true}},
       {},
       {},
       "service name not found",
       "",
       false},
      {"status runs without sudo",
       {{"action", "status"}, {"serviceName", "xmrig"}},
       {{"systemctl status --no-pager -- 'xmrig'", out("● xmrig.service\n   Active: active\n")}},
       {"systemctl status --no-pager -- 'xmrig'"},
       std::nullopt,
       "xmrig",
       false},
      {"status of a stopped unit is the exit-status failure",
       {{"action", "status"}, {"serviceName", "xmrig"}},
       {{"systemctl status --no-pager -- 'xmrig'", fail("exit status 3")}},
       {"systemctl status --no-pager -- 'xmrig'"},
       "exit status 3",
       "",
       false},
      {"systemctl's own error text is passed on",
       {{"action", "restart"}, {"serviceName", "nope"}},
       {{"sudo systemctl restart -- 'nope'",
         fail("Failed to restart nope.service: Unit nope.service not found.\n",
              executil::ErrorKind::kExec)}},
       {"sudo systemctl restart -- 'nope'"},
       "Failed to restart nope.service: Unit nope.service not found.\n",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    for (const auto& [k, r] : c.answers) runner.on(k, r);
    const auto res = handleServiceControl(c.params, runner.host(rigRoot()));
    EXPECT_EQ(handlerLines(runner), c.lines);
    bool looked = false;
    for (const auto& call : runner.calls()) {
      looked = looked || isLookupProbe(call);
      EXPECT_EQ(call.deadline, std::nullopt);
      if (!isLookupProbe(call)) {
        const auto key = call.key();
        const auto want = key.rfind("ps aux", 0) == 0      ? 5s
                          : key.rfind("cat /proc", 0) == 0 ? 3s
                                                           : 10s;
        EXPECT_EQ(call.timeout, want) << key;
      }
    }
    EXPECT_EQ(looked, c.lookup);
    EXPECT_EQ(res.error, c.error);
    if (!c.error) {
      EXPECT_EQ(res.result["serviceName"], c.service);
      EXPECT_EQ(res.result["stderr"], "");
      EXPECT_TRUE(res.result["stdout"].is_string());
    }
  }
}

TEST(ServiceControl, StdoutIsPassedUnchanged) {
  ScriptedRunner runner;
  runner.onOutput("systemctl status --no-pager -- 'xmrig'", "  status text\n\n");
  const auto res =
      handleServiceControl({{"action", "status"}, {"serviceName", "xmrig"}}, runner.host());
  ASSERT_FALSE(res.error);
  EXPECT_EQ(
      res.result,
      (wire::json{{"stdout", "  status text\n\n"}, {"stderr", ""}, {"serviceName", "xmrig"}}));
}

// A hostile name reaches systemctl as one argument after "--": run the handler's line through a
// real bash whose sudo and systemctl print their arguments.
TEST(ServiceControl, HostileNameIsOneArgument) {
  for (const std::string name : {"my miner's; rm -rf /tmp/x", "--force", "$(id)`id`"}) {
    SCOPED_TRACE(name);
    ScriptedRunner runner;
    runner.otherwise([](const testing::RunCall& call) {
      const std::string fakes = "sudo() { \"$@\"; }; systemctl() { printf '<%s>' \"$@\"; }; ";
      return executil::Run(std::nullopt, 5s, "bash", {"-c", fakes + call.key()});
    });
    const auto res =
        handleServiceControl({{"action", "stop"}, {"serviceName", name}}, runner.host());
    ASSERT_FALSE(res.error) << *res.error;
    EXPECT_EQ(res.result["stdout"], "<stop><--><" + name + ">");
    EXPECT_EQ(runner.calls().size(), 1u);
  }
}

}  // namespace
}  // namespace kolv::agent
