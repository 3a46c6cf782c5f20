// Terminal sessions end to end inside the process: real PTYs, real /bin/bash, a recording
// connection.

#include "shell/session_table.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/shell_command.h"
#include "support/fakes.h"
#include "support/proc_probe.h"
#include "util/base64.h"
#include "util/text.h"
#include "wire/json.h"

extern char** environ;

namespace kolv::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::TempDir;

std::string b64(std::string_view raw) {
  std::string out(util::base64Length(raw.size()) + 1, '\0');
  out.resize(util::base64EncodeTo(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                  out.data()));
  return out;
}

std::string msg(wire::json m) {
  return wire::encode(m);
}

std::string openMsg(const std::string& id, wire::json extra = wire::json::object()) {
  extra["type"] = "shell_open";
  extra["sessionId"] = id;
  return msg(extra);
}
std::string inputMsg(const std::string& id, const std::string& text) {
  return msg({{"type", "shell_input"}, {"sessionId", id}, {"data", b64(text)}});
}
std::string closeMsg(const std::string& id) {
  return msg({{"type", "shell_close"}, {"sessionId", id}});
}
std::string resizeMsg(const std::string& id, int cols, int rows) {
  return msg({{"type", "shell_resize"}, {"sessionId", id}, {"cols", cols}, {"rows", rows}});
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is this test (zombies included).
size_t countChildren() {
  return testing::childrenOf(::getpid()).size();
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct SessionFixture : ::testing::Test {
  TempDir home;
  std::shared_ptr<FakeConn> conn;
  wire::Link link;
  std::string shellUser;  // what the resolver answers
  std::function<ProcessSpec(const std::string&)> command;
  std::unique_ptr<SessionTable> table;

  void SetUp() override {
    std::tie(conn, link) = FakeConn::makeLink();
    // A fresh HOME keeps the login shell quick (root's own profile is slow on these machines).
    std::vector<std::string> env;
    for (const auto& e : shellEnvironment(environ))
      if (e.rfind("HOME=", 0) != 0) env.push_back(e);
    env.push_back("HOME=" + home.path());
    command = [env](const std::string& user) {
      auto spec = shellCommand("", systemUserDatabase(), true, env);
      (void)user;
      return spec;
    };
    makeTable();
  }

  void makeTable(std::chrono::milliseconds drainGrace = 1000ms) {
    SessionTable::Options o;
    o.resolveUser = [this](const std::string&) { return shellUser; };
    o.command = [this](const std::string& user) { return command(user); };
    o.drainGrace = drainGrace;
    table = std::make_unique<SessionTable>(o);
  }

  // The table takes decoded messages; text that does not decode is offered as null.
  bool send(const std::string& raw) {
    return table->handleMessage(link, "rig-1", wire::decode(raw, nullptr).value_or(wire::json()));
  }
  // Sends shell_open and waits for its answer (the open runs on a task of its own).
  bool open(const std::string& id, wire::json extra = wire::json::object()) {
    const size_t before = count("shell_ready", id) + count("shell_error", id);
    send(openMsg(id, std::move(extra)));
    return eventually([&] { return count("shell_ready", id) + count("shell_error", id) > before; });
  }

  std::vector<wire::json> frames() const {
    std::vector<wire::json> out;
    for (const auto& f : conn->frames()) {
      EXPECT_FALSE(f.empty());
      EXPECT_EQ(f.back(), '\n') << f;
      auto j = wire::decode(f, nullptr);
      EXPECT_TRUE(j && j->is_object()) << f;
      if (j) out.push_back(*j);
    }
    return out;
  }
  size_t count(const std::string& type, const std::string& id) const {
    size_t n = 0;
    for (const auto& f : frames())
      if (f.value("type", "") == type && f.value("sessionId", "") == id) ++n;
    return n;
  }
  // Everything the session printed so far, decoded and joined.
  std::string output(const std::string& id) const {
    std::string out;
    for (const auto& f : frames()) {
      if (f.value("type", "") != "shell_output" || f.value("sessionId", "") != id) continue;
      const auto bytes = util::base64Decode(f.value("data", ""));
      EXPECT_TRUE(bytes.has_value());
      EXPECT_GE(bytes->size(), 1u);
      EXPECT_LE(bytes->size(), 4096u);
      out += *bytes;
    }
    return out;
  }
  bool waitOutput(const std::string& id, const std::string& text) {
    return eventually([&] { return output(id).find(text) != std::string::npos; });
  }
  // The shell's pid, asked from the shell itself.
  pid_t shellPid(const std::string& id) {
    send(inputMsg(id, "echo PID=$$=\n"));
    pid_t pid = -1;
    eventually([&] {
      const std::string out = output(id);
      for (size_t at = out.find("PID="); at != std::string::npos; at = out.find("PID=", at + 1)) {
        const size_t end = out.find('=', at + 4);
        const std::string digits = out.substr(at + 4, end - at - 4);
        if (end != std::string::npos && !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
          pid = std::stoi(digits);
          return true;
        }
      }
      return false;
    });
    return pid;
  }
};

TEST_F(SessionFixture, OpenTypeResizeExit) {
  ASSERT_TRUE(send(openMsg("s1", {{"cols", 80}, {"rows", 24}})));
  ASSERT_TRUE(eventually([&] { return !conn->frames().empty(); }));
  EXPECT_EQ(conn->frames()[0],
            "{\"sessionId\":\"s1\",\"type\":\"shell_ready\",\"username\":\"root\"}\n");
  EXPECT_EQ(table->size(), 1u);

  // The quotes keep the typed command's echo from matching.
  send(inputMsg("s1", "echo hel''lo\n"));
  EXPECT_TRUE(waitOutput("s1", "hello"));
  send(inputMsg("s1", "stty size\n"));
  EXPECT_TRUE(waitOutput("s1", "24 80"));
  send(resizeMsg("s1", 100, 40));
  send(inputMsg("s1", "stty size\n"));
  EXPECT_TRUE(waitOutput("s1", "40 100"));

  send(inputMsg("s1", "exit\n"));
  ASSERT_TRUE(eventually([&] { return count("shell_closed", "s1") > 0; }));
  ASSERT_TRUE(table->waitIdle(10s));
  EXPECT_EQ(count("shell_closed", "s1"), 1u);
  EXPECT_EQ(frames().back().value("type", ""), "shell_closed");
  EXPECT_EQ(table->size(), 0u);

  const size_t before = conn->frames().size();
  send(inputMsg("s1", "echo again\n"));
  send(resizeMsg("s1", 90, 20));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(conn->frames().size(), before);
}

TEST_F(SessionFixture, WindowDefaultsAndTruncation) {
  const struct {
    wire::json fields;
    const char* want;
  } cases[] = {
      {wire::json::object(), "30 120"},
      {{{"cols", 0}, {"rows", -5}}, "30 120"},
      {{{"cols", "80"}, {"rows", "24"}}, "30 120"},
      {{{"cols", 100.9}, {"rows", 40.2}}, "40 100"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(n++);
    send(openMsg(id, c.fields));
    send(inputMsg(id, "stty size\n"));
    EXPECT_TRUE(waitOutput(id, std::string(c.want) + "\r\n"))
        << c.fields.dump() << util::quote(output(id));
    send(closeMsg(id));
  }
}

TEST_F(SessionFixture, CloseKillsTheShellAndSendsNothing) {
  send(openMsg("c1"));
  const pid_t pid = shellPid("c1");
  ASSERT_GT(pid, 0);
  const size_t before = conn->frames().size();
  ASSERT_TRUE(send(closeMsg("c1")));
  EXPECT_EQ(table->size(), 0u);
  ASSERT_TRUE(table->waitIdle(10s));
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(conn->frames().size(), before);
  EXPECT_EQ(count("shell_closed", "c1"), 0u);
}

TEST_F(SessionFixture, SecondOpenWithSameIdReplacesSilently) {
  send(openMsg("r1"));
  const pid_t first = shellPid("r1");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(open("r1"));
  EXPECT_EQ(count("shell_ready", "r1"), 2u);
  EXPECT_TRUE(eventually([&] { return processGone(first); }));
  // The replaced session's tasks have ended by now; their cleanup must have left the new one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(table->size(), 1u);
  send(inputMsg("r1", "echo sec''ond\n"));
  EXPECT_TRUE(waitOutput("r1", "second"));
  EXPECT_EQ(count("shell_closed", "r1"), 0u);
  send(closeMsg("r1"));
}

TEST_F(SessionFixture, ClaimsShellTypesAndPassesOthersThrough) {
  EXPECT_FALSE(send(R"({"type":"command","id":"c","command":"execute_command","params":{}})"));
  EXPECT_FALSE(send("not json"));
  EXPECT_FALSE(send(R"(["shell_open"])"));
  EXPECT_FALSE(send(R"({"type":7,"sessionId":"x"})"));
  // Bad fields are still claimed, and answered with nothing.
  EXPECT_TRUE(send(R"({"type":"shell_open"})"));
  EXPECT_TRUE(send(R"({"type":"shell_open","sessionId":5})"));
  EXPECT_TRUE(send(R"({"type":"shell_input","sessionId":"nope","data":"aGk="})"));
  EXPECT_TRUE(send(R"({"type":"shell_resize","sessionId":"nope","cols":80,"rows":24})"));
  EXPECT_TRUE(send(R"({"type":"shell_close","sessionId":"nope"})"));
  EXPECT_TRUE(send(R"({"type":"shell_close"})"));
  EXPECT_TRUE(conn->frames().empty());
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(SessionFixture, InvalidInputAndResizeAreIgnored) {
  send(openMsg("i1", {{"cols", 80}, {"rows", 24}}));
  for (const char* data : {"!!!!", "aGk", "a===", "aGk=aGk=", ""})
    EXPECT_TRUE(send(msg({{"type", "shell_input"}, {"sessionId", "i1"}, {"data", data}})));
  EXPECT_TRUE(send(msg({{"type", "shell_input"}, {"sessionId", "i1"}, {"data", 5}})));
  EXPECT_TRUE(send(resizeMsg("i1", 100, 0)));
  EXPECT_TRUE(
      send(msg({{"type", "shell_resize"}, {"sessionId", "i1"}, {"cols", "100"}, {"rows", 40}})));
  send(inputMsg("i1", "\nstty size\n"));
  EXPECT_TRUE(waitOutput("i1", "24 80"));
  EXPECT_EQ(output("i1").find("hi"), std::string::npos);
  send(closeMsg("i1"));
}

TEST_F(SessionFixture, MultiByteCharacterSplitAcrossFramesIsRestored) {
  // One ASCII byte and 10000 euro signs (3 bytes each): full reads of the terminal (4095 bytes
  // on Linux, at most 4096) end inside a character at most boundaries.
  std::string payload = "a";
  for (int i = 0; i < 10000; ++i) payload += "\xe2\x82\xac";
  home.write("payload", payload);
  send(openMsg("u1"));
  send(inputMsg("u1", "stty -opost -echo; echo rea''dy\n"));
  ASSERT_TRUE(waitOutput("u1", "ready"));
  // The shell waits a moment before the output; meanwhile holding the connection makes the pump
  // wait while the whole output piles up in the terminal, so its next reads are full reads.
  send(inputMsg("u1", "sleep 0.2; cat " + home.at("payload") + "; echo; echo done\n"));
  {
    std::lock_guard hold(*link.writeMu);
    std::this_thread::sleep_for(700ms);
  }
  ASSERT_TRUE(waitOutput("u1", "done"));
  EXPECT_NE(output("u1").find(payload), std::string::npos);

  size_t splits = 0;
  for (const auto& f : frames()) {
    if (f.value("type", "") != "shell_output") continue;
    const auto bytes = util::base64Decode(f.value("data", ""));
    ASSERT_TRUE(bytes);
    // A chunk ending in the lead or middle byte of a euro sign was cut inside it.
    const auto last = static_cast<unsigned char>(bytes->back());
    if (last == 0xe2 || last == 0x82) ++splits;
  }
  EXPECT_GT(splits, 0u);
  send(closeMsg("u1"));
}

TEST_F(SessionFixture, StartFailureAnswersShellError) {
  command = [](const std::string&) {
    ProcessSpec spec;
    spec.program = "/nonexistent/bash";
    return spec;
  };
  ASSERT_TRUE(open("e1"));
  ASSERT_EQ(conn->frames().size(), 1u);
  EXPECT_EQ(conn->frames()[0],
            "{\"error\":\"fork/exec /nonexistent/bash: no such file or directory\","
            "\"sessionId\":\"e1\",\"type\":\"shell_error\"}\n");
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(SessionFixture, LogLinesAndReadyNameTheUser) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(open("l1"));
  shellUser = "alice";
  ASSERT_TRUE(open("l2"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "shell: session l1 as root (no user detected)\n"
            "shell: session l2 as \"alice\"\n");
  EXPECT_EQ(count("shell_ready", "l2"), 1u);
  for (const auto& f : frames()) {
    if (f.value("type", "") == "shell_ready" && f.value("sessionId", "") == "l2") {
      EXPECT_EQ(f.value("username", ""), "alice");
    }
  }
  send(closeMsg("l1"));
  send(closeMsg("l2"));
}

TEST_F(SessionFixture, LostConnectionEndsTheSessionAndItsShell) {
  send(openMsg("d1"));
  const pid_t pid = shellPid("d1");
  ASSERT_GT(pid, 0);
  conn->setFailing(true);
  send(inputMsg("d1", "echo x\n"));
  EXPECT_TRUE(eventually([&] { return table->size() == 0; }));
  ASSERT_TRUE(table->waitIdle(10s));
  EXPECT_TRUE(processGone(pid));
}

TEST_F(SessionFixture, ShellEndWithBackgroundHolderIsReportedOnce) {
  makeTable(200ms);
  send(openMsg("b1"));
  // The background job keeps the terminal open after the shell is gone.
  send(inputMsg("b1", "sleep 2 & exit\n"));
  ASSERT_TRUE(eventually([&] { return count("shell_closed", "b1") > 0; }));
  ASSERT_TRUE(table->waitIdle(10s));
  EXPECT_EQ(count("shell_closed", "b1"), 1u);
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(SessionFixture, TwoHundredSessionsLeaveNothingBehind) {
  const size_t fds = countEntries("/proc/self/fd");
  const size_t tasks = countEntries("/proc/self/task");
  const size_t children = countChildren();

  constexpr int kSessions = 200;
  ::testing::internal::CaptureStdout();  // 200 log lines
  for (int i = 0; i < kSessions; ++i) send(openMsg("m" + std::to_string(i)));
  EXPECT_TRUE(eventually([&] { return table->size() == static_cast<size_t>(kSessions); }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(table->size(), static_cast<size_t>(kSessions));
  // Half end by shell_close, half by their shell exiting.
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "m" + std::to_string(i);
    send(i % 2 ? closeMsg(id) : inputMsg(id, "exit\n"));
  }
  ASSERT_TRUE(table->waitIdle(60s));
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(eventually([&] {
    return countEntries("/proc/self/fd") == fds && countEntries("/proc/self/task") == tasks &&
           countChildren() == children;
  }));
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), tasks);
  EXPECT_EQ(countChildren(), children);
  for (int i = 0; i < kSessions; i += 2)
    EXPECT_EQ(count("shell_closed", "m" + std::to_string(i)), 1u);
  for (int i = 1; i < kSessions; i += 2)
    EXPECT_EQ(count("shell_closed", "m" + std::to_string(i)), 0u);
}

// Opening a terminal (user detection, the shell's start) may take seconds; meanwhile the messages
// for other sessions are handled at once, and the session's own input, resize and close wait and
// apply after its open, in order.
TEST_F(SessionFixture, SlowOpenHoldsUpNothingAndKeepsTheSessionsOrder) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  SessionTable::Options o;
  o.resolveUser = [&](const std::string& requested) {
    if (requested == "slow") {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return gateOpen; });
    }
    return std::string();
  };
  o.command = [this](const std::string& user) { return command(user); };
  table = std::make_unique<SessionTable>(o);
  ::testing::internal::CaptureStdout();

  // Every send below returns while both opens are still waiting for their user.
  send(openMsg("g1", {{"username", "slow"}, {"cols", 80}, {"rows", 24}}));
  send(inputMsg("g1", "echo o''ne\n"));
  send(resizeMsg("g1", 100, 40));
  send(inputMsg("g1", "stty size\n"));
  send(openMsg("g2", {{"username", "slow"}}));
  send(closeMsg("g2"));
  ASSERT_TRUE(open("f1"));
  send(inputMsg("f1", "echo fa''st\n"));
  EXPECT_TRUE(waitOutput("f1", "fast"));
  EXPECT_EQ(count("shell_ready", "g1"), 0u);
  EXPECT_EQ(count("shell_ready", "g2"), 0u);

  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
  }
  gateCv.notify_all();
  EXPECT_TRUE(waitOutput("g1", "one"));
  EXPECT_TRUE(waitOutput("g1", "40 100"));
  // The queued close ended g2 right after its open.
  EXPECT_TRUE(eventually([&] { return count("shell_ready", "g2") == 1 && table->size() == 2; }));
  const auto all = frames();
  size_t ready = all.size(), firstOutput = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("sessionId", "") != "g1") continue;
    if (all[i].value("type", "") == "shell_ready") ready = std::min(ready, i);
    if (all[i].value("type", "") == "shell_output") firstOutput = std::min(firstOutput, i);
  }
  EXPECT_LT(ready, firstOutput);
  send(closeMsg("g1"));
  send(closeMsg("f1"));
  ASSERT_TRUE(table->waitIdle(10s));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(count("shell_closed", "g2"), 0u);
}

// A program that stops reading its terminal (here a raw-mode sleep) never holds up the messages:
// input waits in the session, and past the bound the session ends as when its shell exits.
TEST_F(SessionFixture, InputNobodyReadsNeverBlocksAndEndsOnlyThatSession) {
  ASSERT_TRUE(open("p1"));
  ASSERT_TRUE(open("p2"));
  send(inputMsg("p1", "stty raw -echo; echo rea''dy; sleep 60\n"));
  ASSERT_TRUE(waitOutput("p1", "ready"));
  const std::string chunk(64 * 1024, 'x');
  ::testing::internal::CaptureStdout();
  size_t sent = 0;
  while (sent <= Session::kMaxQueuedInput + chunk.size() && count("shell_closed", "p1") == 0) {
    send(inputMsg("p1", chunk));
    sent += chunk.size();
  }
  // Another terminal of the same table works meanwhile.
  send(inputMsg("p2", "echo ot''her\n"));
  EXPECT_TRUE(waitOutput("p2", "other"));
  EXPECT_TRUE(eventually([&] { return count("shell_closed", "p1") == 1; }));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("shell: session p1: its program does not read its input"), std::string::npos)
      << log;
  EXPECT_EQ(count("shell_closed", "p2"), 0u);
  EXPECT_EQ(table->size(), 1u);
  send(closeMsg("p2"));
  ASSERT_TRUE(table->waitIdle(10s));
}

}  // namespace
}  // namespace kolv::shell
