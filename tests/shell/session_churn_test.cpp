// Terminals opened and closed in every way the field sees, many at a time: the shell exits, the
// backend closes it (also with a command still running or a job in the background), a new
// shell_open replaces it, its connection is lost, or the table closes whatever is left. Afterwards
// no process, PTY or descriptor of the sessions may remain.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/session_table.h"
#include "shell/shell_command.h"
#include "support/fakes.h"
#include "support/proc_probe.h"
#include "support/soak.h"
#include "util/base64.h"
#include "wire/json.h"

extern char** environ;

namespace kolv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeConn;

std::string b64(std::string_view raw) {
  std::string out(util::base64Length(raw.size()) + 1, '\0');
  out.resize(util::base64EncodeTo(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                  out.data()));
  return out;
}

wire::json openMsg(const std::string& id) {
  return {{"type", "shell_open"}, {"sessionId", id}};
}
wire::json inputMsg(const std::string& id, const std::string& text) {
  return {{"type", "shell_input"}, {"sessionId", id}, {"data", b64(text)}};
}
wire::json closeMsg(const std::string& id) {
  return {{"type", "shell_close"}, {"sessionId", id}};
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Everything a connection received for one session, decoded.
std::string outputOf(const FakeConn& conn, const std::string& id) {
  std::string out;
  for (const auto& f : conn.frames()) {
    const auto j = wire::decode(f, nullptr);
    if (!j || j->value("type", "") != "shell_output" || j->value("sessionId", "") != id) continue;
    out += util::base64Decode(j->value("data", "")).value_or("");
  }
  return out;
}

size_t countOf(const FakeConn& conn, const std::string& type, const std::string& id) {
  size_t n = 0;
  for (const auto& f : conn.frames()) {
    const auto j = wire::decode(f, nullptr);
    if (j && j->value("type", "") == type && j->value("sessionId", "") == id) ++n;
  }
  return n;
}

// A table whose terminals run a login shell of the agent's own user, with a fresh HOME (root's own
// profile is slow on these machines).
std::unique_ptr<SessionTable> makeTable(const testing::TempDir& home) {
  std::vector<std::string> env;
  for (const auto& e : shellEnvironment(environ))
    if (e.rfind("HOME=", 0) != 0) env.push_back(e);
  env.push_back("HOME=" + home.path());
  SessionTable::Options options;
  options.resolveUser = [](const std::string&) { return std::string(); };
  options.command = [env](const std::string& user) {
    return shellCommand(user, systemUserDatabase(), true, env);
  };
  return std::make_unique<SessionTable>(options);
}

// True while pid runs (a zombie has ended).
bool running(pid_t pid) {
  for (const auto& p : testing::listProcesses())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

// The command name of a process, or empty text.
std::string commandName(pid_t pid) {
  for (const auto& p : testing::listProcesses())
    if (p.pid == pid) return p.comm;
  return {};
}

// The number the session printed after "NAME=", or -1 when it has not (yet).
pid_t printedPid(const FakeConn& conn, const std::string& id, const std::string& name) {
  const std::string out = outputOf(conn, id);
  const size_t at = out.find(name + "=");
  if (at == std::string::npos) return -1;
  const size_t digits = at + name.size() + 1;
  const size_t end = out.find_first_not_of("0123456789", digits);
  if (end == std::string::npos || end == digits) return -1;
  return static_cast<pid_t>(std::stol(out.substr(digits, end - digits)));
}

// The ways a session ends.
enum class Way {
  kExit,             // the user types exit
  kClose,            // shell_close while a command runs in the foreground
  kCloseBackground,  // shell_close with a job left running in the background
  kReplace,          // a second shell_open with the same id, later closed by the table
  kConnectionLost,   // its connection fails; the next output ends it
  kTableClosed,      // still open when the table goes away
};
constexpr Way kWays[] = {Way::kExit,    Way::kClose,          Way::kCloseBackground,
                         Way::kReplace, Way::kConnectionLost, Way::kTableClosed};

// Each session first proves its shell reads input; the quotes keep the typed line's echo from
// matching.
std::string readyLine(const std::string& id) {
  return "echo RE''ADY-" + id + "\n";
}
std::string readyMark(const std::string& id) {
  return "READY-" + id + "\r\n";
}

TEST(FaultSessionChurn, EveryWayOfEndingLeavesNothingBehind) {
  const int total = testing::soakCount(150, 1002);
  constexpr int kBatch = 6 * 3;  // sessions open at once, every way three times

  testing::TempDir home;
  testing::SubreaperScope subreaper;
  ASSERT_TRUE(subreaper.ok());
  const size_t fdsBefore = testing::openFdCount();
  const size_t ptysBefore = testing::openPtyFdCount();
  const size_t childrenBefore = testing::childrenOf(::getpid()).size();

  auto table = makeTable(home);

  ::testing::internal::CaptureStdout();  // one log line per session
  const auto start = Clock::now();
  int opened = 0;
  size_t peakPtys = 0;
  for (int base = 0; base < total; base += kBatch) {
    auto made = FakeConn::makeLink();
    auto& conn = made.first;
    auto& link = made.second;
    auto madeLost = FakeConn::makeLink();
    auto& lostConn = madeLost.first;
    auto& lostLink = madeLost.second;
    std::vector<std::pair<std::string, Way>> batch;
    for (int i = base; i < std::min(total, base + kBatch); ++i)
      batch.emplace_back("c" + std::to_string(i), kWays[static_cast<size_t>(i) % std::size(kWays)]);

    for (const auto& entry : batch) {
      const std::string& id = entry.first;
      const Way way = entry.second;
      const wire::Link& l = way == Way::kConnectionLost ? lostLink : link;
      ASSERT_TRUE(table->handleMessage(l, "rig", openMsg(id)));
      ++opened;
      if (way == Way::kReplace) {
        ASSERT_TRUE(table->handleMessage(l, "rig", openMsg(id)));
        ++opened;
      }
      table->handleMessage(l, "rig", inputMsg(id, readyLine(id)));
    }
    for (const auto& entry : batch) {
      const std::string& id = entry.first;
      const Way way = entry.second;
      const FakeConn& c = way == Way::kConnectionLost ? *lostConn : *conn;
      ASSERT_TRUE(eventually([&] {
        return outputOf(c, id).find(readyMark(id)) != std::string::npos;
      })) << id
          << " never read its input";
    }
    peakPtys = std::max(peakPtys, testing::openPtyFdCount());

    lostConn->setFailing(true);
    for (const auto& entry : batch) {
      const std::string& id = entry.first;
      const Way way = entry.second;
      auto send = [&](const wire::json& msg) { table->handleMessage(link, "rig", msg); };
      switch (way) {
        case Way::kExit:
          send(inputMsg(id, "exit\n"));
          break;
        case Way::kClose:
          send(inputMsg(id, "sleep 3600\n"));
          send(closeMsg(id));
          break;
        case Way::kCloseBackground:
          send(inputMsg(id, "sleep 3600 &\n"));
          send(closeMsg(id));
          break;
        case Way::kConnectionLost:
          send(inputMsg(id, "echo gone\n"));
          break;
        case Way::kReplace:
        case Way::kTableClosed:
          break;
      }
    }
    // The last batch stays open for the table's own close.
    if (base + kBatch < total) {
      for (const auto& [id, way] : batch)
        if (way == Way::kReplace || way == Way::kTableClosed)
          table->handleMessage(link, "rig", closeMsg(id));
      ASSERT_TRUE(eventually([&] { return table->size() == 0; })) << table->size() << " left open";
    }
    for (const auto& entry : batch) {
      const std::string& id = entry.first;
      const Way way = entry.second;
      // Only a shell that ended by itself is reported, and once.
      const bool ownEnd = way == Way::kExit;
      const FakeConn& c = way == Way::kConnectionLost ? *lostConn : *conn;
      if (ownEnd) {
        EXPECT_TRUE(eventually([&] { return countOf(c, "shell_closed", id) == 1; })) << id;
      } else if (base + kBatch < total) {
        EXPECT_EQ(countOf(c, "shell_closed", id), 0u) << id;
      }
    }
  }
  table.reset();  // closes the last batch and waits for every task
  const auto wall = Clock::now() - start;
  ::testing::internal::GetCapturedStdout();

  // Orphans of the shells were adopted by the test: any that is still alive was left behind, and
  // so was a shell never reaped (a zombie that leads its own session; an orphan that ended does
  // not).
  std::vector<testing::ProcInfo> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (const auto& p : testing::childrenOf(::getpid()))
          if (p.state != 'Z' || p.sid == p.pid) left.push_back(p);
        return left.size() == childrenBefore;
      },
      5s));
  const size_t fdsAfter = testing::openFdCount();
  const size_t ptysAfter = testing::openPtyFdCount();
  std::string leftNames;
  for (const auto& p : left)
    leftNames += " " + p.comm + "(" + std::to_string(p.pid) + "," + p.state + ")";
  testing::killAndReapChildren();

  testing::printFigure(
      "session_churn sessions=" + std::to_string(opened) +
      " wall_s=" + std::to_string(std::chrono::duration<double>(wall).count()) +
      " descriptors_before=" + std::to_string(fdsBefore) + " after=" + std::to_string(fdsAfter) +
      " pty_fds_peak=" + std::to_string(peakPtys) + " pty_fds_after=" + std::to_string(ptysAfter) +
      " processes_left=" + std::to_string(left.size() - childrenBefore));
  EXPECT_EQ(left.size(), childrenBefore) << "left behind:" << leftNames;
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_EQ(ptysAfter, ptysBefore);
}

// Closing a terminal hangs it up like a dropped SSH connection: a job left in the background ends
// with it, one started with nohup lives on.
TEST(FaultSessionChurn, CloseHangsUpBackgroundJobsButNotNohup) {
  testing::TempDir home;
  testing::SubreaperScope subreaper;
  ASSERT_TRUE(subreaper.ok());
  auto table = makeTable(home);
  auto made = FakeConn::makeLink();
  auto& conn = made.first;
  auto& link = made.second;
  ::testing::internal::CaptureStdout();
  table->handleMessage(link, "rig", openMsg("n1"));
  // The quotes keep the typed line's echo from matching.
  table->handleMessage(link, "rig",
                       inputMsg("n1",
                                "sleep 3600 & echo J''OB=$!; nohup sleep 3600 >/dev/null "
                                "2>&1 & echo NO''HUP=$!\n"));
  pid_t job = -1, kept = -1;
  // Both jobs have started their sleep (nohup ignores the hangup only once it runs).
  EXPECT_TRUE(eventually([&] {
    job = printedPid(*conn, "n1", "JOB");
    kept = printedPid(*conn, "n1", "NOHUP");
    return job > 0 && kept > 0 && commandName(job) == "sleep" && commandName(kept) == "sleep";
  })) << outputOf(*conn, "n1");
  table->handleMessage(link, "rig", closeMsg("n1"));
  EXPECT_TRUE(table->waitIdle(30s));
  ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(eventually([&] { return job > 0 && !running(job); }, 5s)) << "job " << job;
  EXPECT_TRUE(kept > 0 && running(kept)) << "nohup job " << kept;
  testing::killAndReapChildren();
}

}  // namespace
}  // namespace kolv::shell
