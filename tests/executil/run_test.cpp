#include "executil/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "executil/stream_drainer.h"
#include "support/agent_signals.h"
#include "support/fakes.h"
#include "support/proc_probe.h"
#include "util/file.h"
#include "util/text.h"

using namespace kolv::executil;
using namespace std::chrono_literals;
using kolv::testing::TempDir;

namespace {

RunResult bash(const std::string& script, std::chrono::nanoseconds timeout = 10s,
               const Deadline& deadline = {}) {
  return kolv::executil::Run(deadline, timeout, "bash", {"-c", script});
}

// Children of this process that are zombies (ended but not reaped).
std::vector<int> zombieChildren() {
  std::vector<int> out;
  for (const auto& p : kolv::testing::childrenOf(::getpid()))
    if (p.state == 'Z') out.push_back(p.pid);
  return out;
}

using kolv::testing::openFdCount;

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The background process a test script left behind, ended by the test (Run must not end it).
pid_t readPid(const std::string& path) {
  const auto text = kolv::util::readFile(path);
  if (!text) return -1;
  return static_cast<pid_t>(kolv::util::leadingInt(*text).value_or(-1));
}

}  // namespace

TEST(Run, OutcomesOfFinishedPrograms) {
  struct Case {
    const char* script;
    std::string output;
    ErrorKind kind;
    std::string error;
  } cases[] = {
      {"echo word", "word\n", ErrorKind::kNone, ""},
      {"printf 'a\\0b\\n\\n  '", std::string("a\0b\n\n  ", 7), ErrorKind::kNone, ""},
      {"echo out; exit 1", "", ErrorKind::kProcess, "exit status 1"},
      {"exit 255", "", ErrorKind::kProcess, "exit status 255"},
      {"echo out; echo oops >&2; exit 2", "", ErrorKind::kExec, "oops\n"},
      {"printf '  first\\n\\nlast  ' >&2; exit 3", "", ErrorKind::kExec, "  first\n\nlast  "},
      {"echo out; echo warning >&2", "out\n", ErrorKind::kNone, ""},
      {"kill -TERM $$", "", ErrorKind::kProcess, "signal: terminated"},
      {"kill -KILL $$", "", ErrorKind::kProcess, "signal: killed"},
      {"ulimit -c 0; kill -SEGV $$", "", ErrorKind::kProcess, "signal: segmentation fault"},
      {"kill -USR1 $$", "", ErrorKind::kProcess, "signal: user defined signal 1"},
      {"kill -HUP $$", "", ErrorKind::kProcess, "signal: hangup"},
      // Standard input is the null device: a reader of it ends at once instead of hanging.
      {"cat; readlink /proc/self/fd/0", "/dev/null\n", ErrorKind::kNone, ""},
  };
  for (const auto& c : cases) {
    const RunResult r = bash(c.script);
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.kind, c.kind) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
  }
}

TEST(Run, LoginShellOutputIsExact) {
  // A fresh HOME keeps the machine's own login profile out of the output.
  TempDir home;
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const RunResult r = kolv::executil::Run({}, 10s, "bash", {"-lc", "echo word"});
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "word\n");
}

TEST(Run, ArgumentsArePassedAsTheyAre) {
  const RunResult r = kolv::executil::Run({}, 10s, "printf", {"%s|", "a b", "$HOME", "'q'", ""});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "a b|$HOME|'q'||");
}

TEST(Run, StartFailuresNameTheProgram) {
  TempDir dir;
  const std::string plain = dir.write("not-executable", "echo hi\n", 0644);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"kolv-no-such-tool", R"(exec: "kolv-no-such-tool": executable file not found in $PATH)"},
      {"odd\"name", R"(exec: "odd\"name": executable file not found in $PATH)"},
      {"/nonexistent/kolv-tool", "fork/exec /nonexistent/kolv-tool: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    const RunResult r = kolv::executil::Run({}, 10s, c.name, {});
    EXPECT_EQ(r.kind, ErrorKind::kProcess) << c.name;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
  }
}

TEST(Run, ProgramPastItsLimitIsKilledWithTheDeadlineError) {
  TempDir dir;
  const std::string marker = dir.at("after-sleep");
  const auto start = Clock::now();
  const RunResult r = bash("echo partial; sleep 5; touch " + marker, 300ms);
  EXPECT_LT(Clock::now() - start, 4s);  // bounds a hang: the program did not run its 5 seconds
  EXPECT_EQ(r.kind, ErrorKind::kDeadline);
  EXPECT_EQ(r.error, "context deadline exceeded");
  EXPECT_EQ(r.output, "");
  ::usleep(100'000);
  EXPECT_FALSE(kolv::util::readFile(marker)) << "the program outlived its deadline";
  EXPECT_EQ(zombieChildren(), std::vector<int>{});
}

TEST(Run, CallerDeadlineWinsWhenEarlier) {
  const auto start = Clock::now();
  const RunResult r = bash("sleep 5", 30s, Clock::now() + 300ms);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(r.kind, ErrorKind::kDeadline);
  EXPECT_EQ(r.error, kDeadlineExceeded);

  const auto now = Clock::now();
  EXPECT_EQ(effectiveDeadline(now + 1s, 1h), now + 1s);
  const auto own = effectiveDeadline(now + 1h, 1s);
  EXPECT_GE(own, now + 1s);
  EXPECT_LE(own, Clock::now() + 1s);
  EXPECT_GE(effectiveDeadline(std::nullopt, 1s), now + 1s);
  EXPECT_EQ(effectiveDeadline(std::nullopt, std::chrono::nanoseconds::max()),
            Clock::time_point::max());
}

TEST(Run, PassedDeadlineStartsNothing) {
  TempDir dir;
  const std::string marker = dir.at("started");
  const std::string script = "touch " + marker;
  const RunResult passedCaller = bash(script, 10s, Clock::now() - 1ms);
  const RunResult zeroLimit = bash(script, 0s);
  for (const auto& r : {passedCaller, zeroLimit}) {
    EXPECT_EQ(r.kind, ErrorKind::kDeadline);
    EXPECT_EQ(r.error, kDeadlineExceeded);
  }
  ::usleep(100'000);
  EXPECT_FALSE(kolv::util::readFile(marker)) << "a program was started after its deadline";
  ASSERT_TRUE(bash(script).ok());  // the marker proves something: the same script does run
  EXPECT_TRUE(kolv::util::readFile(marker));
}

TEST(Run, BackgroundProcessHoldingTheOutputDoesNotHoldTheCaller) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string script;
    ErrorKind kind;
    std::string error, output;
  } cases[] = {
      // The answer is the program's own, given once its streams had their grace.
      {"program ended", "sleep 30 & echo $! > " + dir.at("bg0") + "; echo done", ErrorKind::kNone,
       "", "done\n"},
      {"program failed", "sleep 30 >/dev/null & echo $! > " + dir.at("bg1") + "; exit 1",
       ErrorKind::kProcess, "exit status 1", ""},
      {"program complained", "sleep 30 & echo $! > " + dir.at("bg2") + "; echo no >&2; exit 4",
       ErrorKind::kExec, "no\n", ""},
      // A program still running at its deadline is killed as ever.
      {"program still running", "sleep 30 & echo $! > " + dir.at("bg3") + "; sleep 20",
       ErrorKind::kDeadline, kDeadlineExceeded, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto start = Clock::now();
    const RunResult r = bash(c.script, i == 3 ? 300ms : 20s);
    EXPECT_LT(Clock::now() - start, 5s) << c.what;
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.output, c.output) << c.what;
    const pid_t bg = readPid(dir.at("bg" + std::to_string(i)));
    ASSERT_GT(bg, 0) << c.what;
    EXPECT_TRUE(alive(bg)) << c.what << ": the background process is not Run's to kill";
    ::kill(bg, SIGKILL);
  }
  EXPECT_EQ(zombieChildren(), std::vector<int>{});
}

TEST(Run, BackgroundWriterLivesOnAfterTheAnswer) {
  // Once answered, the streams are no longer read by Run: were they closed, the writer would die of
  // SIGPIPE at its next line.
  TempDir dir;
  const std::string beats = dir.at("beats");
  const RunResult r =
      bash("(trap '' PIPE; while :; do echo tick || echo broken >> " + beats + "; echo beat >> " +
           beats + "; sleep 0.05; done) & echo $! > " + dir.at("bg") + "; echo started");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_NE(r.output.find("started\n"), std::string::npos) << r.output;
  const pid_t bg = readPid(dir.at("bg"));
  ASSERT_GT(bg, 0);
  const auto beatsNow = [&] { return kolv::util::readFile(beats).value_or("").size(); };
  const size_t seen = beatsNow();
  for (int i = 0; i < 200 && beatsNow() < seen + 5 * 5; ++i) ::usleep(20'000);
  EXPECT_GE(beatsNow(), seen + 5 * 5) << "the writer stalled";
  EXPECT_TRUE(alive(bg));
  ::kill(bg, SIGKILL);
  const std::string log = kolv::util::readFile(beats).value_or("");
  EXPECT_EQ(log.find("broken"), std::string::npos) << "a write into the answered stream failed";
}

TEST(Run, ProgramThatClosesItsStreamsStillHasADeadline) {
  const auto start = Clock::now();
  const RunResult r = bash("exec >&- 2>&-; sleep 20", 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.kind, ErrorKind::kDeadline);
  EXPECT_EQ(zombieChildren(), std::vector<int>{});
}

TEST(Run, ChildInheritsNoDescriptorAboveStandardOnes) {
  // Opened without close-on-exec, as a library or a careless caller might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // The trailing command keeps bash from replacing itself with ls, whose own directory descriptor
  // would show.
  const RunResult r = bash("ls /proc/$$/fd; :");
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error;
  const auto fds = kolv::util::fields(r.output);
  EXPECT_EQ(std::set<std::string>(fds.begin(), fds.end()), (std::set<std::string>{"0", "1", "2"}))
      << r.output;
}

TEST(Run, ChildStartsWithCleanSignalState) {
  RunResult r;
  {
    const kolv::testing::AgentSignalState agentSignals;
    ASSERT_TRUE(agentSignals.ok());
    r = bash("grep -E '^Sig(Blk|Ign):' /proc/self/status");
  }
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Run, LargeOutputOnBothStreamsIsExact) {
  // More standard error than a pipe holds, written first: both streams must be drained at once.
  const RunResult r = bash("head -c 1000000 /dev/zero >&2; seq 1 2500000");
  ASSERT_TRUE(r.ok()) << r.error.substr(0, 100);
  std::string want;
  want.reserve(20'000'000);
  for (int i = 1; i <= 2'500'000; ++i) {
    want += std::to_string(i);
    want += '\n';
  }
  EXPECT_GT(want.size(), 18'000'000u);
  EXPECT_EQ(r.output.size(), want.size());
  EXPECT_TRUE(r.output == want);
}

TEST(Run, ConcurrentRunsLeaveNoDescriptorOrChildBehind) {
  // Pipes of background processes ended by earlier tests in this process are let go first.
  for (int i = 0; i < 1000 && backgroundDrainer().size() > 0; ++i) ::usleep(10'000);
  const size_t fdsBefore = openFdCount();
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        const RunResult r =
            i % 5 == 4 ? bash("sleep 5", 50ms) : bash("echo " + word + "; echo e >&2");
        const bool good = i % 5 == 4 ? r.kind == ErrorKind::kDeadline : r.output == word + "\n";
        if (!good) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
  EXPECT_EQ(openFdCount(), fdsBefore);
  EXPECT_EQ(zombieChildren(), std::vector<int>{});
}

namespace {

// As the agent stops, the program of every run still under way ends with it; those runs answer as
// for a killed program, and none of them is left running.
TEST(Run, EndRunningChildrenEndsTheProgramsOfRunsUnderWay) {
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::async(std::launch::async, [] {
      return kolv::executil::Run(std::nullopt, 120s, "sleep", {"300"});
    }));
  const auto sleeping = [] {
    size_t n = 0;
    for (const auto& p : kolv::testing::childrenOf(::getpid()))
      if (p.comm == "sleep") ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sleeping() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeping(), 3u);

  EXPECT_EQ(endRunningChildren(), 3u);
  for (auto& run : runs) {
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    const RunResult r = run.get();
    EXPECT_EQ(r.kind, ErrorKind::kProcess);
    EXPECT_EQ(r.error, "signal: killed");
  }
  EXPECT_EQ(sleeping(), 0u);
  EXPECT_EQ(endRunningChildren(), 0u);
}

// The program of a backend command (a run started under RunsOutliveAgent) is not the agent's to
// end: it runs on, and so does its run, while the agent's own readers beside it are killed.
TEST(Run, EndRunningChildrenLeavesTheProgramsOfCommands) {
  auto commandRun = std::async(std::launch::async, [] {
    const RunsOutliveAgent commandRuns;
    return kolv::executil::Run(std::nullopt, 120s, "sleep", {"301"});
  });
  auto reader = std::async(
      std::launch::async, [] { return kolv::executil::Run(std::nullopt, 120s, "sleep", {"300"}); });
  // The running (not yet reaped) sleep children with that argument.
  const auto sleeping = [](const std::string& arg) {
    std::vector<pid_t> pids;
    for (const auto& p : kolv::testing::childrenOf(::getpid())) {
      const auto cmdline = kolv::util::readFile("/proc/" + std::to_string(p.pid) + "/cmdline");
      if (p.comm == "sleep" && p.state != 'Z' &&
          cmdline == "sleep" + std::string(1, '\0') + arg + std::string(1, '\0'))
        pids.push_back(p.pid);
    }
    return pids;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((sleeping("301").empty() || sleeping("300").empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeping("301").size(), 1u);
  ASSERT_EQ(sleeping("300").size(), 1u);

  EXPECT_EQ(endRunningChildren(), 1u);
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get().error, "signal: killed");
  const auto command = sleeping("301");
  ASSERT_EQ(command.size(), 1u) << "the command's program was ended";
  // Its run goes on until the program ends by itself (here: by someone else's signal).
  EXPECT_EQ(commandRun.wait_for(100ms), std::future_status::timeout);
  ::kill(command[0], SIGTERM);
  ASSERT_EQ(commandRun.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(commandRun.get().error, "signal: terminated");
}

}  // namespace
