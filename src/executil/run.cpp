#include "executil/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/sys_error.h"
#include "util/text.h"

extern char** environ;

namespace kolv::executil {
namespace {

// How long the output streams may stay open after the deadline (and the kill). A background
// process started by the program can hold them open for as long as it lives; the caller must not
// wait for it.
constexpr auto kStreamGrace = std::chrono::milliseconds(200);
constexpr size_t kReadChunk = 64 * 1024;

// An owned descriptor, closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A spawned child that is killed and reaped if the run leaves early (only an allocation failure can
// make it), so no path leaves a running orphan or a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      waitBlocking();
    }
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  bool waitError() const { return waitError_; }

  // Reaps the child if it has ended; true when it has.
  bool tryWait() {
    if (reaped_) return true;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    finish(r, st);
    return true;
  }

  void waitBlocking() {
    if (reaped_) return;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, 0);
    while (r < 0 && errno == EINTR);
    finish(r, st);
  }

 private:
  void finish(pid_t r, int st) {
    reaped_ = true;
    // ECHILD: someone else reaped it (SIGCHLD ignored); the exit status is lost.
    waitError_ = r < 0;
    status_ = st;
  }

  pid_t pid_;
  bool reaped_ = false;
  bool waitError_ = false;
  int status_ = 0;
};

// The error texts of the process layer, worded the way the rig's logs and the backend know them.
const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return nullptr;
  }
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    std::string text = "signal: ";
    text += name ? std::string(name) : "signal " + std::to_string(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

// The PATH entry that holds an executable name, or empty; only used to word a start failure.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const auto& dir : util::split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string startFailureText(const std::string& name, int err) {
  if (name.find('/') != std::string::npos) return "fork/exec " + name + ": " + util::errnoText(err);
  const std::string found = lookPath(name);
  if (found.empty()) return "exec: " + util::quote(name) + ": executable file not found in $PATH";
  return "fork/exec " + found + ": " + util::errnoText(err);
}

// Moves a descriptor above 2 so the child's dup2 onto 0..2 cannot clobber it (only needed when the
// agent itself runs with a standard descriptor closed).
bool liftAboveStdio(Fd& fd) {
  if (fd.get() > 2) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

struct Pipe {
  Fd read, write;
};

int makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  if (!liftAboveStdio(p.read) || !liftAboveStdio(p.write)) return errno;
  return 0;
}

// The C library reserves the first real-time signals for itself; sigfillset leaves them out, and
// spawning leaves them ignored in the child unless they are named here. A freshly started program
// should find them at their defaults like every other signal. sigaddset refuses them, so the bits
// are set directly (Linux numbering: signal n is bit n - 1).
void addLibcInternalSignals(sigset_t& set) {
  constexpr int kWordBits = 8 * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
    words[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
}

// Spawn attributes: stdin from /dev/null, stdout and stderr into the pipes, no descriptor above 2,
// an empty signal mask and default dispositions, so a program started from an agent thread that
// blocks or ignores signals (SIGPIPE, the shutdown signals) behaves as it would from a terminal.
class SpawnSetup {
 public:
  SpawnSetup(int outFd, int errFd) {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    ok_ = attrOk_ &&
          ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, outFd, 1) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, errFd, 2) == 0 &&
          ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    if (!ok_) return;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    addLibcInternalSignals(all);
    ok_ = ::posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
          ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
  bool attrOk_ = false;
};

RunResult failure(ErrorKind kind, std::string text) {
  RunResult r;
  r.kind = kind;
  r.error = std::move(text);
  return r;
}

// Milliseconds until t for poll(), rounded up so the loop never wakes just short of it.
int pollTimeoutMs(Clock::time_point t) {
  const auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Reads what is available; false at end of stream or on a read error.
bool drain(int fd, std::string& buf, char* chunk) {
  for (;;) {
    const ssize_t n = ::read(fd, chunk, kReadChunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

RunResult runChecked(const Deadline& ctx, std::chrono::nanoseconds timeout, const std::string& name,
                     const std::vector<std::string>& args) {
  const Clock::time_point deadline = effectiveDeadline(ctx, timeout);
  if (Clock::now() >= deadline) return failure(ErrorKind::kDeadline, kDeadlineExceeded);
  if (name.empty()) return failure(ErrorKind::kProcess, "exec: no command");
  // The program would only see the text up to a NUL byte and so run something other than asked.
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(name))
    return failure(ErrorKind::kProcess, "exec: " + util::quote(name) + ": invalid argument");
  if (std::any_of(args.begin(), args.end(), hasNul))
    return failure(ErrorKind::kProcess, startFailureText(name, EINVAL));

  Pipe out, err;
  if (int e = makePipe(out); e != 0)
    return failure(ErrorKind::kProcess, "pipe: " + util::errnoText(e));
  if (int e = makePipe(err); e != 0)
    return failure(ErrorKind::kProcess, "pipe: " + util::errnoText(e));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup(out.write.get(), err.write.get());
    if (!setup.ok())
      return failure(ErrorKind::kProcess, "fork/exec " + name + ": " + util::errnoText(ENOMEM));
    const int rc =
        name.find('/') != std::string::npos
            ? ::posix_spawn(&pid, name.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
            : ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), argv.data(),
                             environ);
    if (rc != 0) return failure(ErrorKind::kProcess, startFailureText(name, rc));
  }
  Child child(pid);
  // Only the child may hold the write ends, or the streams never reach their end.
  out.write.reset();
  err.write.reset();

  // The end of the streams is nearly always the end of the program. Only a program that closed
  // them and runs on needs watching: a pidfd lets poll() wait for its end up to the deadline;
  // without one (old kernel, seccomp) the wait below steps instead.
  Fd pidfd;
  bool pidfdTried = false;

  std::string stdoutBuf, stderrBuf;
  char chunk[kReadChunk];
  bool killed = false;
  bool streamsClosed = false;
  int pollErr = 0;
  for (;;) {
    streamsClosed = !out.read.open() && !err.read.open();
    if (streamsClosed) {
      if (child.tryWait()) break;
      if (!pidfdTried) {
        pidfdTried = true;
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      }
      if (!pidfd.open()) break;
    }

    const Clock::time_point limit = killed ? deadline + kStreamGrace : deadline;
    if (Clock::now() >= limit) {
      if (killed) break;
      // Only the program itself: what it started in the background is not ours to end.
      if (!child.tryWait()) ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }

    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (out.read.open()) outIdx = static_cast<int>(n), fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.open()) errIdx = static_cast<int>(n), fds[n++] = {err.read.get(), POLLIN, 0};
    if (pidfd.open() && !child.reaped())
      pidIdx = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};

    if (::poll(fds, n, pollTimeoutMs(limit)) < 0) {
      if (errno == EINTR) continue;
      pollErr = errno;
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(out.read.get(), stdoutBuf, chunk))
      out.read.reset();
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(err.read.get(), stderrBuf, chunk))
      err.read.reset();
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) child.tryWait();
  }

  if (!child.reaped()) {
    // Without a pidfd the program may still run with its streams closed, so it gets until the
    // deadline to end. A program that ran past its deadline (or a
    // wait that failed) ends here.
    if (streamsClosed && !killed && pollErr == 0)
      while (!child.tryWait() && Clock::now() < deadline) ::usleep(1000);
    if (!child.tryWait()) {
      ::kill(pid, SIGKILL);
      killed = true;
      child.waitBlocking();
    }
  }

  if (pollErr != 0) return failure(ErrorKind::kProcess, "poll: " + util::errnoText(pollErr));
  const bool exitedZero =
      !child.waitError() && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0;
  if (streamsClosed && exitedZero) {
    RunResult r;
    r.output = std::move(stdoutBuf);
    return r;
  }
  if (!streamsClosed || killed || Clock::now() >= deadline)
    return failure(ErrorKind::kDeadline, kDeadlineExceeded);
  if (!stderrBuf.empty()) return failure(ErrorKind::kExec, std::move(stderrBuf));
  if (child.waitError()) return failure(ErrorKind::kProcess, "wait: " + util::errnoText(ECHILD));
  return failure(ErrorKind::kProcess, waitStatusText(child.status()));
}

}  // namespace

Clock::time_point effectiveDeadline(const Deadline& ctx, std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  Clock::time_point own;
  if (timeout <= std::chrono::nanoseconds::zero())
    own = now;
  else if (timeout >= Clock::time_point::max() - now)
    own = Clock::time_point::max();
  else
    own = now + std::chrono::duration_cast<Clock::duration>(timeout);
  return ctx && *ctx < own ? *ctx : own;
}

RunResult Run(const Deadline& ctx, std::chrono::nanoseconds timeout, const std::string& name,
              const std::vector<std::string>& args) {
  try {
    return runChecked(ctx, timeout, name, args);
  } catch (const std::exception& e) {
    return failure(ErrorKind::kProcess, e.what());
  } catch (...) {
    return failure(ErrorKind::kProcess, "run failed");
  }
}

}  // namespace kolv::executil
