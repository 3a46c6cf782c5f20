#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "collect/hashrate_parse.h"
#include "collect/miner_detail.h"
#include "executil/run.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using testing::RunCall;
using testing::ScriptedRunner;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kInfo = "screen -S 'pearl' -Q info 2>/dev/null";

bool isFifo(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Records the hardcopy folder the reader picked and whether the display's input was a FIFO then.
struct Recorder {
  std::string dir;
  bool inputWasFifo = false;

  executil::RunResult operator()(const RunCall& call) {
    const std::string key = call.key();
    const size_t at = key.find("/run/kolv-agent/screen-");
    if (at != std::string::npos && dir.empty()) {
      const size_t end = key.find('/', at + std::string("/run/kolv-agent/screen-").size());
      dir = key.substr(key.rfind('\'', at) + 1, end - key.rfind('\'', at) - 1);
    }
    if (key.find("script -qc") != std::string::npos) inputWasFifo = isFifo(dir + "/input");
    return executil::RunResult{
        .output = "", .kind = executil::ErrorKind::kProcess, .error = "exit status 1"};
  }
};

TEST(ScreenTail, NarrowDetachedWindowIsWidenedBeforeTheHardcopy) {
  struct Case {
    const char* name;
    std::optional<std::string> info;  // nullopt: screen -Q fails
    bool widened;
    std::chrono::seconds left{0};  // to the caller's deadline; 0: none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"80 columns", "(1,24)/(80,30)+1024 +(+)flow UTF-8 0(bash)", true},
           {"80 columns, ample time", "(1,24)/(80,30)+1024 +(+)flow UTF-8 0(bash)", true, 60s},
           // The attach is never cut short by a deadline (that would hang up its display).
           {"80 columns, little time", "(1,24)/(80,30)+1024 +(+)flow UTF-8 0(bash)", false, 3s},
           {"already wide", "(3,24)/(300,24)+1024 +(+)flow UTF-8 0(bash)", false},
           {"no answer", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.mkdir("run");
    ScriptedRunner runner;
    if (c.info) runner.onOutput(kInfo, *c.info);
    Recorder rec;
    runner.otherwise(std::ref(rec));
    executil::Deadline deadline;
    if (c.left.count() > 0) deadline = executil::Clock::now() + c.left;
    EXPECT_EQ(readScreenTail(runner.host(root.path()), deadline, "pearl", 7), "");

    std::vector<std::string> want;
    if (c.left.count() == 0 || c.left > 6s) want.push_back(kInfo);
    auto keys = runner.keys();
    if (c.widened) {
      // Attached with a 300-column display and detached by `screen -d`, never by a hang-up.
      ASSERT_GE(keys.size(), 2u);
      const std::string attach = keys[1];
      EXPECT_TRUE(
          attach.starts_with("SHELL=/bin/sh script -qc 'stty cols 300 rows 30; export "
                             "TERM=xterm; "))
          << attach;
      EXPECT_TRUE(attach.ends_with("exec screen -r '\\''pearl'\\''' /dev/null <>'" + rec.dir +
                                   "/input' >/dev/null 2>&1"))
          << attach;
      EXPECT_NE(attach.find("screen -d '\\''pearl'\\'' "), std::string::npos) << attach;
      EXPECT_EQ(attach.find("HUP"), std::string::npos) << attach;
      EXPECT_EQ(runner.calls()[1].timeout, 6s);
      keys.erase(keys.begin() + 1);
    }
    want.push_back("screen -S 'pearl' -X hardcopy -h '" + rec.dir + "/hardcopy.txt' 2>/dev/null");
    want.push_back("tail -n 7 '" + rec.dir + "/hardcopy.txt' 2>/dev/null");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(rec.inputWasFifo, c.widened);
    EXPECT_TRUE(std::filesystem::is_empty(root.at("/run/kolv-agent")));
  }
}

TEST(ScreenTail, HardcopyParentMustBeOnlyTheAgentsToWrite) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    bool used;
  };
  const Case cases[] = {
      {"missing: created private", [](const TempDir& t) { t.mkdir("run"); }, true},
      {"readable by others, writable only by the agent",
       [](const TempDir& t) {
         t.mkdir("run/kolv-agent");
         ::chmod(t.at("run/kolv-agent").c_str(), 0755);
       },
       true},
      {"no /run at all", [](const TempDir&) {}, false},
      {"writable by all",
       [](const TempDir& t) {
         t.mkdir("run/kolv-agent");
         ::chmod(t.at("run/kolv-agent").c_str(), 0777);
       },
       false},
      {"writable by the group",
       [](const TempDir& t) {
         t.mkdir("run/kolv-agent");
         ::chmod(t.at("run/kolv-agent").c_str(), 0770);
       },
       false},
      {"a link to a private folder",
       [](const TempDir& t) {
         t.mkdir("run/elsewhere");
         ::symlink(t.at("run/elsewhere").c_str(), t.at("run/kolv-agent").c_str());
       },
       false},
      {"a file", [](const TempDir& t) { t.write("run/kolv-agent", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.prepare(root);
    ScriptedRunner runner;
    readScreenTail(runner.host(root.path()), std::nullopt, "pearl", 7);
    EXPECT_EQ(!runner.keys().empty(), c.used);
    if (c.used) {
      struct stat st {};
      ASSERT_EQ(::lstat(root.at("run/kolv-agent").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, std::string(c.name).starts_with("missing") ? 0700u : 0755u);
      EXPECT_TRUE(std::filesystem::is_empty(root.at("run/kolv-agent")));
    }
  }
}

TEST(ScreenTail, WindowSizeFromScreenInfo) {
  struct Case {
    const char* info;
    int64_t columns, rows;  // 0: no size
  };
  for (const Case& c : std::initializer_list<Case>{
           {"(1,24)/(80,24)+1024 +(+)flow UTF-8 0(bash)", 80, 24},
           {"(12,3)/(300,50)+100 -(+)flow 0(sleep)", 300, 50},
           {"", 0, 0},
           {"(1,24)/(80)+1024", 0, 0},
           {"(1,24)/(x,24)", 0, 0},
           {"(1,24)/(0,24)", 0, 0},
           {"(1,24)/(80,-1)", 0, 0},
       }) {
    const auto got = parseScreenWindowSize(c.info);
    EXPECT_EQ(got ? got->columns : 0, c.columns) << c.info;
    EXPECT_EQ(got ? got->rows : 0, c.rows) << c.info;
  }
}

// Sets environment variables for the life of the scope.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real screen, in a private socket folder, so the machine's own sessions are neither seen
// nor touched: a detached session prints a per-GPU status line longer than its 80 columns, with
// the figure across the window's edge. Its screenrc says `autodetach on` (screen's default) or
// `autodetach off`, with which screen ends the session, miner and all, when its display hangs up.
TEST(ScreenTail, RealDetachedWindowGivesWholeLongLinesAndOutlivesTheRead) {
  for (const std::string autodetach : {"on", "off"}) {
    SCOPED_TRACE("autodetach " + autodetach);
    TempDir t;
    t.mkdir("screens");
    ASSERT_EQ(::chmod(t.at("screens").c_str(), 0700), 0);
    t.mkdir("run");
    t.mkdir("home");
    ScopedEnv env;
    env.set("SCREENDIR", t.at("screens"));
    env.set("HOME", t.at("home"));  // root's slow login profile stays out of every bash -lc
    const std::string rc = t.write("screenrc", "autodetach " + autodetach + "\n");

    const std::string head = "04:26:01 INF gpu=0: component=miner status update";
    const std::string figure = "hashrate_th_s=1.7";  // ends exactly at the 80th column
    const std::string longLine = head + " " +
                                 std::string(80 - head.size() - 2 - figure.size(), '.') + " " +
                                 figure + "40 accepted=1234 rejected=0 uptime=5h";
    ASSERT_GT(longLine.size(), 80u);
    const std::string marker = "status printed";
    t.write("miner.sh", "for i in $(seq 1 40); do echo \"" + longLine + "\"; done\necho '" +
                            marker + "'\ntouch '" + t.at("ready") + "'\nexec sleep 300\n");

    const std::string session = "kolv-test-" + std::to_string(::getpid());
    auto started = executil::Run(std::nullopt, 10s, "bash",
                                 {"-c", "screen -c " + rc + " -dmS " + session + " bash " +
                                            t.at("miner.sh") + " </dev/null >/dev/null 2>&1"});
    ASSERT_TRUE(started.ok()) << started.error;
    struct Quit {
      std::string session;
      ~Quit() {
        executil::Run(std::nullopt, 10s, "bash",
                      {"-c", "screen -S " + session + " -X quit >/dev/null 2>&1"});
      }
    } quit{session};
    for (int i = 0; i < 400 && !std::filesystem::exists(t.at("ready")); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(t.at("ready")));

    const executil::Host host{&executil::realRunner(), t.path()};
    const std::string text = readScreenTail(host, std::nullopt, session, 100);
    const auto rows = util::lines(util::trimSpace(text));
    ASSERT_FALSE(rows.empty()) << text;
    // Every status line whole, and nothing typed into the window after the miner's last line.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), longLine), 40) << text;
    EXPECT_EQ(rows.back(), marker) << text;
    EXPECT_THAT(parseAlphaHashrates(text, 1),
                ::testing::ElementsAre(::testing::Pair(0, "1.740 TH/s")));

    // The reader's display is gone again, the session still runs, and a second read finds the
    // window as wide as the first left it.
    const auto ls = executil::Run(std::nullopt, 10s, "bash", {"-c", "screen -ls || true"});
    EXPECT_NE(ls.output.find(session), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("(Detached)"), std::string::npos) << ls.output;
    const auto info =
        executil::Run(std::nullopt, 10s, "bash", {"-c", "screen -S " + session + " -Q info"});
    const auto size = parseScreenWindowSize(info.output);
    ASSERT_TRUE(size) << info.output << info.error;
    EXPECT_EQ(size->columns, 300);
    EXPECT_TRUE(std::filesystem::is_empty(t.at("run/kolv-agent")));
  }
}

}  // namespace
}  // namespace kolv::collect
