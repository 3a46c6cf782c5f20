#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "collect/miner_detail.h"
#include "collect/script.h"
#include "util/log.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

constexpr auto kScreenTimeout = 2s;
// The widening attach: its detacher gives up after about three seconds.
constexpr auto kWidenTimeout = 6s;

// screen writes the hardcopy itself, as root, and only queues the write: it can land after the
// reader gave up and removed its folder. The folders therefore live under a parent that only the
// agent's user can enter, where nobody else can put a link in a removed folder's place.
constexpr std::string_view kHardcopyParent = "/run/kolv-agent";

// A detached window is 80 columns wide unless someone made it wider, and screen wraps longer lines
// into several rows of the hardcopy, cutting a miner's figures. Widened, screen re-wraps the window
// and its scrollback, so every line up to this width comes back whole.
constexpr int kWideColumns = 300;

std::atomic<bool> parentRefusalLogged{false};

// The hardcopy parent, created when missing; nullopt when it cannot be had or others could write
// into it (said once in the log: screen windows are then not read at all).
std::optional<std::string> hardcopyParent(const executil::Host& host) {
  const std::string dir = host.path(kHardcopyParent);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  const bool safe = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (safe) return dir;
  if (!parentRefusalLogged.exchange(true)) {
    util::logf("screen windows are not read: {} is not a directory that only this user can write",
               dir);
  }
  return std::nullopt;
}

// A private folder for one read: the hardcopy and the idle input of the reader's display.
class HardcopyDir {
 public:
  explicit HardcopyDir(const executil::Host& host) {
    const auto parent = hardcopyParent(host);
    if (!parent) return;
    std::string tmpl = *parent + "/screen-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = std::move(tmpl);
  }
  ~HardcopyDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // best effort: a leftover is private and tiny
  }
  HardcopyDir(const HardcopyDir&) = delete;
  HardcopyDir& operator=(const HardcopyDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string file() const { return dir_ + "/hardcopy.txt"; }
  std::string input() const { return dir_ + "/input"; }

 private:
  std::string dir_;
};

// Widens a detached window that is narrower than kWideColumns: the reader attaches with a display
// of that width (screen sizes a window to the display attached to it) and, once the window is wide
// or after about a second and a half, detaches it again with `screen -d`. Never by a hang-up: a
// session whose screenrc says `autodetach off` quits on one, and the miner inside with it. So the
// attach runs to its own end (it leaves the agent's stop alone, and its deadline is well past the
// detach); with less time left to the caller's deadline the window is read as it is.
// `screen -r` refuses a session someone is attached to, so a person's view never changes: the
// detacher only acts while the reader's own client runs. The display's input is a FIFO nobody
// writes to: not one key, nor the end-of-file that `script` would type on a closed input, reaches
// the miner.
void widenDetachedWindow(const executil::Host& host, const executil::Deadline& deadline,
                         const std::string& session, const HardcopyDir& dir) {
  if (deadline && *deadline - executil::Clock::now() < kWidenTimeout) return;
  const auto size = parseScreenWindowSize(
      runScript(host, deadline, kScreenTimeout, "screen -S " + session + " -Q info 2>/dev/null"));
  if (!size || size->columns >= kWideColumns) return;
  if (::mkfifo(dir.input().c_str(), 0600) != 0) return;
  const std::string wide = ")/(" + std::to_string(kWideColumns) + ",";
  // The client is the shell itself once it has exec'd screen ($$); the detacher stops as it ends.
  const std::string detacher =
      "p=$$; (n=0; while kill -0 $p 2>/dev/null && [ $n -lt 30 ]; do case $(screen -S " + session +
      " -Q info 2>/dev/null) in *" + util::shellQuote(wide) +
      "*) break;; esac; sleep 0.05; n=$((n+1)); done; while kill -0 $p 2>/dev/null && [ $n -lt 60 "
      "]; do screen -d " +
      session + " >/dev/null 2>&1; sleep 0.05; n=$((n+1)); done) </dev/null >/dev/null 2>&1 & ";
  const std::string attach = "stty cols " + std::to_string(kWideColumns) + " rows " +
                             std::to_string(size->rows) + "; export TERM=xterm; " + detacher +
                             "exec screen -r " + session;
  const executil::RunsOutliveAgent attachRuns;
  runScript(host, deadline, kWidenTimeout,
            "SHELL=/bin/sh script -qc " + util::shellQuote(attach) + " /dev/null <>" +
                util::shellQuote(dir.input()) + " >/dev/null 2>&1");
}

}  // namespace

std::optional<ScreenWindowSize> parseScreenWindowSize(std::string_view info) {
  // "(1,24)/(80,24)+1024 +(+)flow UTF-8 0(bash)": cursor, then columns and rows.
  const size_t at = info.find(")/(");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = info.substr(at + 3);
  const size_t comma = rest.find(',');
  const size_t close = rest.find(')');
  if (comma == std::string_view::npos || close == std::string_view::npos || close < comma) {
    return std::nullopt;
  }
  const auto columns = util::parseInt(rest.substr(0, comma));
  const auto rows = util::parseInt(rest.substr(comma + 1, close - comma - 1));
  if (!columns || !rows || *columns <= 0 || *rows <= 0 || *rows > 10000) return std::nullopt;
  return ScreenWindowSize{*columns, *rows};
}

std::string readScreenTail(const executil::Host& host, const executil::Deadline& deadline,
                           std::string_view screenName, int64_t lines) {
  HardcopyDir dir(host);
  if (!dir.ok()) return {};
  const std::string session = util::shellQuote(screenName);
  widenDetachedWindow(host, deadline, session, dir);
  const std::string file = util::shellQuote(dir.file());
  // The hardcopy's own result does not matter: a missing file makes tail fail below.
  runScript(host, deadline, kScreenTimeout,
            "screen -S " + session + " -X hardcopy -h " + file + " 2>/dev/null");
  return runScript(host, deadline, kScreenTimeout,
                   "tail -n " + std::to_string(lines) + " " + file + " 2>/dev/null");
}

}  // namespace kolv::collect
