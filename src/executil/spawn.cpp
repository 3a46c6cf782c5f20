#include "executil/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "util/sys_error.h"
#include "util/text.h"

extern char** environ;

namespace kolv::executil {
namespace {

// The token authenticates the agent to its backend, and the endpoint and the update file server's
// base may carry a password in their URL; NOTIFY_SOCKET and the watchdog variables let a process
// report readiness and liveness for the agent's unit.
constexpr std::array<std::string_view, 6> kAgentOnlyVariables = {
    "QUON_AGENT_TOKEN", "QUON_AGENT_WS", "KOLV_FILES_BASE",
    "NOTIFY_SOCKET",    "WATCHDOG_USEC", "WATCHDOG_PID"};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The C library reserves the first real-time signals for itself; sigfillset leaves them out, and
// posix_spawn sets them to "ignore" in the child unless they are named as signals to default, so
// every program started would begin with them ignored. sigaddset refuses them, so the bits are set
// directly (Linux numbering: signal n is bit n - 1).
void addLibcInternalSignals(sigset_t& set) {
  constexpr int kWordBits = 8 * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
    words[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
}

// The spawn attributes and file actions, destroyed on every way out.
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

  // 0, or the error number of the step that failed.
  int prepare(const SpawnSpec& spec) {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
    if (int rc = prepareStdio(spec)) return rc;
    // A miner started by a command must not inherit the backend socket or a terminal's master.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (!spec.dir.empty())
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, spec.dir.c_str())) return rc;
    // The agent's threads block its shutdown signals and it ignores SIGPIPE; a shell or a tool
    // started with those would ignore Ctrl-C or a timeout's SIGTERM, or die oddly in pipelines.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    addLibcInternalSignals(all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int prepareStdio(const SpawnSpec& spec) {
    if (!spec.terminal.empty()) {
      // The session is created before the file actions run, so opening the terminal without
      // O_NOCTTY makes it the controlling terminal of the new session leader.
      if (int rc =
              ::posix_spawn_file_actions_addopen(&actions_, 0, spec.terminal.c_str(), O_RDWR, 0))
        return rc;
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, 0, 1)) return rc;
      return ::posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    }
    const int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    for (int target = 0; target < 3; ++target) {
      const int rc = fds[target] >= 0
                         ? ::posix_spawn_file_actions_adddup2(&actions_, fds[target], target)
                         : ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc) return rc;
    }
    return 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOk_ = false;
  bool attrOk_ = false;
};

}  // namespace

std::optional<std::string> lookPath(std::string_view name, const std::string& root) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return lookPathIn(name, path, root);
}

std::optional<std::string> lookPathIn(std::string_view name, std::string_view pathValue,
                                      const std::string& root) {
  if (name.empty() || name.find('/') != std::string_view::npos || hasNul(name)) return std::nullopt;
  for (const auto& dir : util::split(pathValue, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(root + candidate)) return candidate;
  }
  return std::nullopt;
}

bool isAgentOnlyVariable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(kAgentOnlyVariables.begin(), kAgentOnlyVariables.end(), name) !=
         kAgentOnlyVariables.end();
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!isAgentOnlyVariable(*e)) env.emplace_back(*e);
  return env;
}

std::optional<pid_t> spawn(const SpawnSpec& spec, std::string* err) {
  auto fail = [&](std::string text) -> std::optional<pid_t> {
    if (err) *err = std::move(text);
    return std::nullopt;
  };
  const std::string& name = spec.program;
  if (name.empty()) return fail("exec: no command");
  // The program would only see the text up to a NUL byte and so run something other than asked.
  if (hasNul(name)) return fail("exec: " + util::quote(name) + ": invalid argument");

  // Everything the child needs is built before it exists.
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = lookPath(name);
    if (!found) return fail("exec: " + util::quote(name) + ": executable file not found in $PATH");
    path = std::move(*found);
  }
  const bool badArg = std::any_of(spec.args.begin(), spec.args.end(),
                                  [](const std::string& a) { return hasNul(a); }) ||
                      (spec.env && std::any_of(spec.env->begin(), spec.env->end(),
                                               [](const std::string& e) { return hasNul(e); }));
  if (badArg) return fail("fork/exec " + path + ": " + util::errnoText(EINVAL));
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0)
      return fail("chdir " + spec.dir + ": " + util::errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fail("chdir " + spec.dir + ": " + util::errnoText(ENOTDIR));
  }

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers into the agent's own environment when it is inherited: nothing is copied.
  std::vector<char*> envp;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env)
      if (!isAgentOnlyVariable(e)) envp.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; e && *e; ++e)
      if (!isAgentOnlyVariable(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.prepare(spec); rc != 0)
    return fail("fork/exec " + path + ": " + util::errnoText(rc));
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(),
                             envp.data());
      rc != 0)
    return fail("fork/exec " + path + ": " + util::errnoText(rc));
  return pid;
}

}  // namespace kolv::executil
