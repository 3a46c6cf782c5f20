// The command runner under faults, seen from the backend: scripts whose background processes hold
// the output open, scripts killed at their deadline, output that is not UTF-8, and a huge output,
// each run through execute_command and the result frame the session writes. Every call must come
// back within its deadline plus the stream grace, with exact output, and leave no zombie and no
// descriptor once the background processes have ended; every frame must be strict JSON in valid
// UTF-8.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatch.h"
#include "executil/run.h"
#include "support/fakes.h"
#include "support/proc_probe.h"
#include "support/soak.h"
#include "util/file.h"
#include "util/text.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeConn;

// How long the runner waits for the output streams once the program has ended or been killed.
constexpr auto kStreamGrace = 200ms;
// Room for a loaded two-core machine under the sanitizers: the bound catches a run that waits for
// its background process (an hour), not a slow one.
constexpr auto kSlack = 5s;

// The frame the backend would get for one execute_command, parsed strictly (the parser rejects
// bad UTF-8 as well as bad JSON).
wire::json runThroughSession(const wire::json& params, const std::string& id) {
  auto [conn, link] = FakeConn::makeLink();
  handleCommand(
      link,
      readCommand(
          {{"type", "command"}, {"id", id}, {"command", "execute_command"}, {"params", params}}),
      executil::realHost());
  const auto frames = conn->frames();
  EXPECT_EQ(frames.size(), 1u) << id;
  if (frames.size() != 1) return nullptr;
  const std::string& f = frames.front();
  EXPECT_TRUE(!f.empty() && f.back() == '\n') << id;
  try {
    return wire::json::parse(f.substr(0, f.size() - 1));
  } catch (const std::exception& e) {
    ADD_FAILURE() << id << ": frame is not strict JSON: " << e.what();
    return nullptr;
  }
}

bool holdsReplacement(const std::string& s) {
  return s.find("\xEF\xBF\xBD") != std::string::npos;
}

// One kind of faulty script. The {i} in the command becomes the run's number, so every output is
// told apart from every other run's.
struct Kind {
  const char* name;
  const char* cmd;
  int timeoutSeconds;
  // Checks the result; returns why it is wrong, or empty text.
  std::string (*check)(const wire::json& res, const std::string& tag);
};

std::string expectOutput(const wire::json& res, const std::string& want) {
  if (res.value("success", false) != true) return "failed: " + res.dump();
  if (res.value("stdout", std::string("?")) != want) return "stdout " + res.dump();
  return {};
}

std::string expectDeadline(const wire::json& res, const std::string&) {
  if (res.value("success", true) != false || res.value("exitCode", 0) != 1 ||
      res.value("stderr", std::string()) != executil::kDeadlineExceeded || res.contains("stdout"))
    return "not the deadline error: " + res.dump();
  return {};
}

const Kind kKinds[] = {
    // The background process holds standard output after the script ended: the script's own
    // result comes back after the grace, and the background process lives on.
    {"holder", "echo start-{i}; sleep 3600 &", 1,
     [](const wire::json& res, const std::string& tag) {
       return expectOutput(res, "start-" + tag + "\n");
     }},
    // Killed at the deadline; its own child keeps the pipe open past the kill.
    {"killed", "echo partial-{i}; sleep 3600; echo never", 1, expectDeadline},
    // A background process that let go of the output does not delay the run.
    {"detached", "sleep 3600 >/dev/null 2>&1 & printf 'done-%s\\n' {i}", 10,
     [](const wire::json& res, const std::string& tag) {
       return expectOutput(res, "done-" + tag + "\n");
     }},
    // Bytes that are not UTF-8 among valid ones: the valid text survives, the rest is replaced.
    {"binary", "printf 'ok-%s-\\377\\376-\\303\\274-\\300\\257-end' {i}", 10,
     [](const wire::json& res, const std::string& tag) -> std::string {
       if (res.value("success", false) != true) return "failed: " + res.dump();
       const std::string out = res.value("stdout", std::string());
       if (out.rfind("ok-" + tag + "-", 0) != 0 || out.find("-\xC3\xBC-") == std::string::npos ||
           out.size() < 4 || out.substr(out.size() - 4) != "-end" || !holdsReplacement(out))
         return "stdout " + res.dump();
       return {};
     }},
    // A failure whose standard error is not UTF-8 either.
    {"failing", "echo out-{i}; printf 'bad \\377 byte %s\\n' {i} >&2; exit 3", 10,
     [](const wire::json& res, const std::string& tag) -> std::string {
       const std::string err = res.value("stderr", std::string());
       if (res.value("success", true) != false || res.contains("stdout") ||
           err.rfind("bad ", 0) != 0 || err.find(" byte " + tag + "\n") == std::string::npos ||
           !holdsReplacement(err))
         return "not the script's error: " + res.dump();
       return {};
     }},
};

std::string commandFor(const Kind& k, int i) {
  return util::replaceAll(k.cmd, "{i}", std::to_string(i));
}

// The leak checks around one fault run: orphaned background processes are adopted by the test so
// they can be ended at the end, and nothing else may be left.
class LeakWatch {
 public:
  LeakWatch() : fdsBefore_(testing::openFdCount()) { EXPECT_TRUE(subreaper_.ok()); }

  // Checks after every run has returned; prints the figures. The pipes the background processes
  // still hold are drained by the runner until those processes end, so descriptors are counted
  // after the test has ended them.
  void finish(const std::string& what) {
    size_t zombies = 0;
    const auto children = testing::childrenOf(::getpid());
    for (const auto& c : children)
      if (c.state == 'Z') ++zombies;
    const size_t ended = testing::killAndReapChildren();
    size_t fdsAfter = testing::openFdCount();
    for (int i = 0; i < 1000 && fdsAfter != fdsBefore_; ++i) {
      std::this_thread::sleep_for(10ms);
      fdsAfter = testing::openFdCount();
    }
    testing::printFigure(what + " descriptors_before=" + std::to_string(fdsBefore_) + " after=" +
                         std::to_string(fdsAfter) + " zombies=" + std::to_string(zombies) +
                         " background_left_by_scripts=" + std::to_string(ended));
    EXPECT_EQ(zombies, 0u);
    EXPECT_EQ(fdsAfter, fdsBefore_);
  }

 private:
  testing::SubreaperScope subreaper_;
  size_t fdsBefore_;
};

TEST(FaultRunner, FaultyScriptsReturnInTimeWithExactOutputAndValidFrames) {
  const int runs = testing::soakCount(200, 1000);
  const int threads = 8;
  LeakWatch watch;

  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::string> faults;
  // The worst overshoot past the deadline of the runs that hit it, and the slowest run of each
  // kind.
  Clock::duration worstOvershoot{};
  Clock::duration slowest[std::size(kKinds)]{};

  auto worker = [&] {
    for (int i = next++; i < runs; i = next++) {
      const Kind& kind = kKinds[static_cast<size_t>(i) % std::size(kKinds)];
      const std::string tag = std::to_string(i);
      const auto start = Clock::now();
      const wire::json res =
          runThroughSession({{"cmd", commandFor(kind, i)}, {"timeout", kind.timeoutSeconds}}, tag);
      const auto took = Clock::now() - start;
      const auto limit = std::chrono::seconds(kind.timeoutSeconds) + kStreamGrace;

      std::string fault;
      if (res.is_null())
        fault = "no valid frame";
      else if (res.value("id", std::string()) != tag || res.value("type", "") != "command_result")
        fault = "frame of another command: " + res.dump();
      else
        fault = kind.check(res, tag);
      if (took > limit + kSlack)
        fault += " took " + std::to_string(std::chrono::duration<double>(took).count()) + " s";

      std::lock_guard lock(mu);
      if (!fault.empty()) faults.push_back(std::string(kind.name) + " #" + tag + ": " + fault);
      const size_t k = static_cast<size_t>(i) % std::size(kKinds);
      slowest[k] = std::max(slowest[k], took);
      if (kind.check == expectDeadline)
        worstOvershoot = std::max(worstOvershoot, took - std::chrono::seconds(kind.timeoutSeconds));
    }
  };
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  const auto wall = Clock::now() - start;

  for (const auto& f : faults) ADD_FAILURE() << f;
  std::string figure =
      "runner_faults runs=" + std::to_string(runs) + " threads=" + std::to_string(threads) +
      " wall_s=" + std::to_string(std::chrono::duration<double>(wall).count()) +
      " worst_past_deadline_ms=" +
      std::to_string(std::chrono::duration<double, std::milli>(worstOvershoot).count());
  for (size_t k = 0; k < std::size(kKinds); ++k)
    figure += std::string(" slowest_") + kKinds[k].name + "_ms=" +
              std::to_string(std::chrono::duration<double, std::milli>(slowest[k]).count());
  testing::printFigure(figure);
  watch.finish("runner_faults");
}

TEST(FaultRunner, HugeOutputArrivesWhole) {
  // 100 MB in the long run; a CI run proves the same path with 8 MB.
  const size_t size = static_cast<size_t>(testing::soakCount(8, 100)) * 1000 * 1000;
  LeakWatch watch;
  // 16-byte records numbered in hexadecimal, so a lost, doubled or reordered chunk shows.
  const std::string script = "awk 'BEGIN { for (i = 0; i < " + std::to_string(size / 16) +
                             "; i++) printf \"%015x\\n\", i }'";

  auto start = Clock::now();
  const executil::RunResult direct = executil::Run({}, 120s, "bash", {"-c", script});
  const auto runTook = Clock::now() - start;
  ASSERT_TRUE(direct.ok()) << direct.error;
  ASSERT_EQ(direct.output.size(), size);
  for (size_t rec = 0; rec < size / 16; rec += 997) {
    char want[17];
    std::snprintf(want, sizeof want, "%015zx\n", rec);
    ASSERT_EQ(direct.output.compare(rec * 16, 16, want), 0) << "record " << rec;
  }

  start = Clock::now();
  const wire::json res = runThroughSession({{"cmd", script}, {"timeout", 120}}, "huge");
  const auto sessionTook = Clock::now() - start;
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res.value("success", false), true);
  // The whole output, byte for byte, reaches the backend.
  EXPECT_TRUE(res.value("stdout", std::string()) == direct.output);

  testing::printFigure(
      "runner_huge_output bytes=" + std::to_string(size) +
      " run_s=" + std::to_string(std::chrono::duration<double>(runTook).count()) +
      " through_session_s=" + std::to_string(std::chrono::duration<double>(sessionTook).count()));
  watch.finish("runner_huge_output");
}

// A NUL byte would cut an argument short, so the program would run something other than asked
// (a service name "rig\0x" would act on "rig"): such a run starts nothing.
TEST(FaultRunner, TextsHoldingNulStartNothing) {
  testing::TempDir dir;
  const std::string marker = dir.at("started");
  const std::string nul(1, '\0');
  const struct {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"bash", {"-c", "touch " + marker + nul + "; echo cut"}},
      {"bash", {"-c", "touch " + marker, "arg" + nul}},
      {"touch", {marker + nul + "x"}},
      {"touch" + nul + "x", {marker}},
  };
  for (const auto& c : cases) {
    const executil::RunResult r = executil::Run({}, 10s, c.name, c.args);
    EXPECT_EQ(r.kind, executil::ErrorKind::kProcess) << util::quote(c.name);
    EXPECT_NE(r.error.find(": invalid argument"), std::string::npos) << r.error;
    EXPECT_FALSE(util::readFile(marker).has_value()) << util::quote(c.name);
  }
}

}  // namespace
}  // namespace kolv::agent
