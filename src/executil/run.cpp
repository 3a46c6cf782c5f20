#include "executil/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include "executil/spawn.h"
#include "executil/stream_drainer.h"
#include "util/fd.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace kolv::executil {
namespace {

// How long the output streams may stay open once the program has ended (or been killed at its
// deadline). A background process started by the program can hold them open for as long as it
// lives; the caller must not wait for it.
constexpr auto kStreamGrace = std::chrono::milliseconds(200);
// Without a pidfd, how often the program's end is checked while its streams are open.
constexpr auto kPidStep = std::chrono::milliseconds(10);
constexpr size_t kReadChunk = 64 * 1024;

// The children of runs still under way. A child is entered when it starts and leaves only as it is
// reaped, both under the lock, so a pid found here always names that child (alive or a zombie):
// signalling it can never hit a process that reused the number.
struct RunningChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};

RunningChildren& runningChildren() {
  static RunningChildren* children = new RunningChildren();  // used until the very end
  return *children;
}

// Set on a thread while a RunsOutliveAgent lives there.
thread_local bool runsOutliveAgent = false;

// A spawned child that is killed and reaped if the run leaves early (only an allocation failure can
// make it), so no path leaves a running orphan or a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    if (runsOutliveAgent) return;
    auto& running = runningChildren();
    std::lock_guard lock(running.mu);
    running.pids.insert(pid_);
  }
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
    return reap(WNOHANG);
  }

  void waitBlocking() {
    if (reaped_) return;
    // Wait for the end without reaping, so the lock is held only for the reap itself.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    reap(0);
  }

 private:
  bool reap(int flags) {
    auto& running = runningChildren();
    std::lock_guard lock(running.mu);
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, flags);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    running.pids.erase(pid_);
    reaped_ = true;
    // ECHILD: someone else reaped it (SIGCHLD ignored); the exit status is lost.
    waitError_ = r < 0;
    status_ = st;
    return true;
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

// Moves a descriptor above 2 so the child's dup2 onto 0..2 cannot clobber it (only needed when the
// agent itself runs with a standard descriptor closed).
bool liftAboveStdio(util::UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

struct Pipe {
  util::UniqueFd read, write;
};

int makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  if (!liftAboveStdio(p.read) || !liftAboveStdio(p.write)) return errno;
  return 0;
}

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

// A started program: the child (killed and reaped on every way out) and the read ends of its
// standard output and error.
struct Program {
  std::optional<Child> child;
  util::UniqueFd out, err;
  // A pidfd lets poll() see the program's own end while a background process it started still
  // holds the streams; without one (old kernel, seccomp) the wait checks in steps.
  util::UniqueFd pidfd;
};

// What reading the streams left behind for the answer.
struct Pumped {
  std::string stdoutBuf, stderrBuf;
  bool killed = false;
  int pollErr = 0;
};

// Starting stands apart so that each way a start can fail answers with its own text while nothing
// has been spawned yet, and only a started program reaches the wait.
std::optional<RunResult> start(Program& p, const std::string& name,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>* env) {
  Pipe out, err;
  if (int e = makePipe(out); e != 0)
    return failure(ErrorKind::kProcess, "pipe: " + util::errnoText(e));
  if (int e = makePipe(err); e != 0)
    return failure(ErrorKind::kProcess, "pipe: " + util::errnoText(e));

  SpawnSpec spec;
  spec.program = name;
  spec.args = args;
  if (env) spec.env = *env;
  spec.stdoutFd = out.write.get();
  spec.stderrFd = err.write.get();
  std::string startError;
  const auto pid = spawn(spec, &startError);
  if (!pid) return failure(ErrorKind::kProcess, std::move(startError));
  p.child.emplace(*pid);
  // Only the child may hold the write ends (they close with the Pipes here), or the streams never
  // reach their end.
  p.out = std::move(out.read);
  p.err = std::move(err.read);
  p.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return std::nullopt;
}

// Both streams are read in one poll loop, so a program that fills one pipe while the other is
// quiet never stalls; the loop alone decides when the program, its deadline or the streams' grace
// ends the wait. On return the child is reaped and the streams are closed or handed on.
Pumped pump(Program& p, Clock::time_point deadline) {
  Child& child = *p.child;
  Pumped r;
  char chunk[kReadChunk];
  std::optional<Clock::time_point> graceEnd;  // set once the program has ended
  for (;;) {
    if (!child.reaped()) child.tryWait();
    if (child.reaped()) {
      if (!p.out.valid() && !p.err.valid()) break;
      // Whatever still holds the streams now was started by the program; it gets a moment to
      // finish its output, then the answer goes out without it.
      if (!graceEnd) graceEnd = Clock::now() + kStreamGrace;
      if (Clock::now() >= *graceEnd) break;
    } else if (!r.killed && Clock::now() >= deadline) {
      // Only the program itself: what it started in the background is not ours to end.
      ::kill(child.pid(), SIGKILL);
      r.killed = true;
    } else if (r.killed && Clock::now() >= deadline + kStreamGrace) {
      break;  // not even SIGKILL ended it yet (uninterruptible sleep); reaped below
    }

    const Clock::time_point limit = graceEnd          ? *graceEnd
                                    : r.killed        ? deadline + kStreamGrace
                                    : p.pidfd.valid() ? deadline
                                                      : std::min(deadline, Clock::now() + kPidStep);
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1;
    if (p.out.valid()) outIdx = static_cast<int>(n), fds[n++] = {p.out.get(), POLLIN, 0};
    if (p.err.valid()) errIdx = static_cast<int>(n), fds[n++] = {p.err.get(), POLLIN, 0};
    if (p.pidfd.valid() && !child.reaped()) fds[n++] = {p.pidfd.get(), POLLIN, 0};

    if (::poll(fds, n, pollTimeoutMs(limit)) < 0) {
      if (errno == EINTR) continue;
      r.pollErr = errno;
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(p.out.get(), r.stdoutBuf, chunk))
      p.out.reset();
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(p.err.get(), r.stderrBuf, chunk))
      p.err.reset();
  }

  if (!child.reaped()) {
    ::kill(child.pid(), SIGKILL);
    r.killed = true;
    child.waitBlocking();
  }
  // A background process still writing into the streams must not die of SIGPIPE because its
  // starter was answered.
  if (p.out.valid()) backgroundDrainer().adopt(p.out.release());
  if (p.err.valid()) backgroundDrainer().adopt(p.err.release());
  return r;
}

// The answer is built in one place so its order is plain: a failed poll, then the deadline, then
// the program's own verdict, where standard error (when it wrote any) is the error text.
RunResult result(const Child& child, Pumped&& pumped) {
  if (pumped.pollErr != 0)
    return failure(ErrorKind::kProcess, "poll: " + util::errnoText(pumped.pollErr));
  if (pumped.killed) return failure(ErrorKind::kDeadline, kDeadlineExceeded);
  if (!child.waitError() && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) {
    RunResult r;
    r.output = std::move(pumped.stdoutBuf);
    return r;
  }
  if (!pumped.stderrBuf.empty()) return failure(ErrorKind::kExec, std::move(pumped.stderrBuf));
  if (child.waitError()) return failure(ErrorKind::kProcess, "wait: " + util::errnoText(ECHILD));
  return failure(ErrorKind::kProcess, waitStatusText(child.status()));
}

RunResult runChecked(const Deadline& deadline, std::chrono::nanoseconds timeout,
                     const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::string>* env) {
  const Clock::time_point end = effectiveDeadline(deadline, timeout);
  if (Clock::now() >= end) return failure(ErrorKind::kDeadline, kDeadlineExceeded);
  Program program;
  if (auto failed = start(program, name, args, env)) return std::move(*failed);
  Pumped pumped = pump(program, end);
  return result(*program.child, std::move(pumped));
}

}  // namespace

RunsOutliveAgent::RunsOutliveAgent() : outer_(!runsOutliveAgent) {
  runsOutliveAgent = true;
}

RunsOutliveAgent::~RunsOutliveAgent() {
  if (outer_) runsOutliveAgent = false;
}

size_t endRunningChildren() {
  auto& running = runningChildren();
  std::lock_guard lock(running.mu);
  for (const pid_t pid : running.pids) ::kill(pid, SIGKILL);
  return running.pids.size();
}

Clock::time_point effectiveDeadline(const Deadline& deadline, std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  Clock::time_point own;
  if (timeout <= std::chrono::nanoseconds::zero())
    own = now;
  else if (timeout >= Clock::time_point::max() - now)
    own = Clock::time_point::max();
  else
    own = now + std::chrono::duration_cast<Clock::duration>(timeout);
  return deadline && *deadline < own ? *deadline : own;
}

RunResult Run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
              const std::vector<std::string>& args) {
  return Run(deadline, timeout, name, args, nullptr);
}

RunResult Run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
              const std::vector<std::string>& args, const std::vector<std::string>* env) {
  try {
    return runChecked(deadline, timeout, name, args, env);
  } catch (const std::exception& e) {
    return failure(ErrorKind::kProcess, e.what());
  } catch (...) {
    return failure(ErrorKind::kProcess, "run failed");
  }
}

}  // namespace kolv::executil
