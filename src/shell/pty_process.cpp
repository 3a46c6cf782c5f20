#include "shell/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"

namespace kolv::shell {
namespace {

// strerror as Go words it: lower case first ("no such file or directory").
std::string errnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The spawn attributes and file actions of a terminal's process, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the step that failed.
  int prepare(const std::string& slavePath, const std::string& dir) {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
    // The session is created before the file actions run, so opening the terminal without
    // O_NOCTTY makes it the controlling terminal of the new session leader.
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, slavePath.c_str(), O_RDWR, 0))
      return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, 0, 1)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, 0, 2)) return rc;
    // A shell must not inherit the backend socket or another terminal's master.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (!dir.empty())
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())) return rc;
    // The agent's threads block its shutdown signals and it ignores SIGPIPE; a shell started with
    // those would ignore Ctrl-C or die oddly in pipelines.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

}  // namespace

std::string lookPath(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos)
    return isExecutableFile(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const auto& dir : util::split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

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

  // Everything the child needs is built before it exists.
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    path = lookPath(spec.program);
    if (path.empty())
      return fail("exec: " + util::quote(spec.program) + ": executable file not found in $PATH");
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0)
      return fail("chdir " + spec.dir + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fail("chdir " + spec.dir + ": " + errnoText(ENOTDIR));
  }
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Close-on-exec from the first instant: another thread may start a child at any moment.
  Fd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return fail("open /dev/ptmx: " + errnoText(errno));
  if (::unlockpt(master.get()) != 0) return fail("unlockpt: " + errnoText(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return fail("ptsname: " + errnoText(rc));
  if (!setWindowSize(master.get(), rows, cols)) return fail("set window size: " + errnoText(errno));

  SpawnSetup setup;
  if (int rc = setup.prepare(name, spec.dir); rc != 0)
    return fail("fork/exec " + path + ": " + errnoText(rc));
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(),
                             envp.data());
      rc != 0)
    return fail("fork/exec " + path + ": " + errnoText(rc));

  // The pump polls, so a session being closed can stop it without closing the descriptor under it.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("set non-blocking: " + errnoText(e));
  }
  return PtyProcess{master.release(), pid};
}

}  // namespace kolv::shell
