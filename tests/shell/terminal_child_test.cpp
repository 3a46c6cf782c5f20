// What a terminal's shell inherits from the agent: it starts through the same routine as every
// other child, so its signal state is clean and the agent's secrets stay out of its environment.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "shell/session_table.h"
#include "shell/shell_command.h"
#include "support/agent_signals.h"
#include "support/fakes.h"
#include "util/base64.h"
#include "wire/json.h"

extern char** environ;

namespace kolv::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;

// Runs script as the terminal's shell ("/bin/bash -c" in place of "-l", started the way every
// terminal is) and returns everything it printed once it has ended.
std::string terminalOutput(const std::string& script) {
  auto [conn, link] = FakeConn::makeLink();
  SessionTable::Options o;
  o.resolveUser = [](const std::string&) { return std::string(); };
  o.command = [&script](const std::string& user) {
    ProcessSpec spec = shellCommand(user, systemUserDatabase(), true, shellEnvironment(environ));
    spec.args = {"-c", script};
    return spec;
  };
  SessionTable table(o);
  table.handleMessage(link, "rig-1", wire::json{{"type", "shell_open"}, {"sessionId", "t1"}});

  std::string out;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    out.clear();
    for (const auto& f : conn->frames()) {
      const auto j = wire::decode(f, nullptr);
      if (!j || !j->is_object()) continue;
      const std::string type = j->value("type", "");
      if (type == "shell_closed" || type == "shell_error") closed = true;
      if (type == "shell_output") out += util::base64Decode(j->value("data", "")).value_or("");
    }
  }
  EXPECT_TRUE(closed) << "the terminal's shell did not end";
  EXPECT_TRUE(table.waitIdle(10s));
  return out;
}

TEST(TerminalChild, StartsWithCleanSignalState) {
  // The opening thread blocks signals and the process ignores SIGPIPE, as the agent's do.
  std::string out;
  {
    const kolv::testing::AgentSignalState agentSignals;
    ASSERT_TRUE(agentSignals.ok());
    out = terminalOutput("grep -E '^Sig(Blk|Ign):' /proc/self/status");
  }
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}

TEST(TerminalChild, NeverSeesTheAgentOnlyVariables) {
  const char* names[] = {"QUON_AGENT_TOKEN", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
  for (const char* n : names) ::setenv(n, "agent-only-value", 1);
  ::setenv("KOLV_TEST_KEPT", "yes", 1);
  const std::string out = terminalOutput(
      "echo \"[$QUON_AGENT_TOKEN$NOTIFY_SOCKET$WATCHDOG_USEC$WATCHDOG_PID]kept=$KOLV_TEST_KEPT\"; "
      "env | grep -c agent-only-value");
  for (const char* n : names) ::unsetenv(n);
  ::unsetenv("KOLV_TEST_KEPT");
  EXPECT_EQ(out, "[]kept=yes\r\n0\r\n");
}

}  // namespace
}  // namespace kolv::shell
