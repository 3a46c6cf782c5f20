#include "shell/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "executil/spawn.h"
#include "util/fd.h"
#include "util/sys_error.h"

namespace kolv::shell {
bool setWindowSize(int master, uint16_t rows, uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  return ::ioctl(master, TIOCSWINSZ, &ws) == 0;
}

std::optional<PtyProcess> startOnPty(const ProcessSpec& spec, uint16_t rows, uint16_t cols,
                                     std::string* err) {
  auto fail = [&](std::string text) -> std::optional<PtyProcess> {
    if (err) *err = std::move(text);
    return std::nullopt;
  };

  // Close-on-exec from the first instant: another thread may start a child at any moment.
  util::UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail("open /dev/ptmx: " + util::errnoText(errno));
  if (::unlockpt(master.get()) != 0) return fail("unlockpt: " + util::errnoText(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return fail("ptsname: " + util::errnoText(rc));
  if (!setWindowSize(master.get(), rows, cols))
    return fail("set window size: " + util::errnoText(errno));

  executil::SpawnSpec start;
  start.program = spec.program;
  start.args = spec.args;
  start.dir = spec.dir;
  start.env = spec.env;
  start.terminal = name;
  start.newSession = true;
  std::string startError;
  const auto pid = executil::spawn(start, &startError);
  if (!pid) return fail(std::move(startError));

  // The pump polls, so a session being closed can stop it without closing the descriptor under it.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("set non-blocking: " + util::errnoText(e));
  }
  return PtyProcess{master.release(), *pid};
}

}  // namespace kolv::shell
