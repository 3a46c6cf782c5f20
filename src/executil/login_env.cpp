#include "executil/login_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "executil/spawn.h"
#include "util/log.h"
#include "util/text.h"

namespace kolv::executil {
namespace {

// Printed between whatever the profile prints and the variables; a NUL on both sides, so no line
// of text and no variable ("NAME=value" has a '=') can look like it.
constexpr char kMarkerText[] = "\0kolv-agent login environment\0";
constexpr std::string_view kMarker{kMarkerText, sizeof kMarkerText - 1};

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The variables a shell keeps for itself, which differ between the capturing shell and a script's.
bool isShellBookkeeping(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "_" || name == "SHLVL" || name == "OLDPWD";
}

}  // namespace

const char* const kLoginEnvironmentScript =
    "printf '\\0kolv-agent login environment\\0' && exec env -0";

bool loginShellPerScript() {
  const char* v = std::getenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
  return v && std::string_view(v) == "1";
}

std::optional<Environment> parseLoginEnvironment(std::string_view output,
                                                 std::string_view agentShlvl) {
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  Environment env;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.find('=') != std::string_view::npos && entry.front() != '=' &&
        !isShellBookkeeping(entry))
      env.emplace_back(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!agentShlvl.empty()) env.push_back("SHLVL=" + std::string(agentShlvl));
  return env;
}

std::vector<std::string> loginFiles(const std::string& root, const std::string& home) {
  std::vector<std::string> files = {root + "/etc/profile", root + "/etc/bash.bashrc",
                                    root + "/etc/environment", root + "/etc/profile.d"};
  std::vector<std::string> dropIns;
  std::error_code ec;
  std::filesystem::directory_iterator it(root + "/etc/profile.d", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    dropIns.push_back(it->path().string());
  std::sort(dropIns.begin(), dropIns.end());
  files.insert(files.end(), dropIns.begin(), dropIns.end());
  if (!home.empty()) {
    for (const char* dot : {"/.profile", "/.bash_profile", "/.bash_login", "/.bashrc"})
      files.push_back(root + home + dot);
  }
  return files;
}

LoginEnvironment::LoginEnvironment(std::string root, std::chrono::nanoseconds timeout)
    : root_(std::move(root)), timeout_(timeout) {}

std::string LoginEnvironment::signature() const {
  std::string sig;
  for (const auto& file : loginFiles(root_, homeDirectory())) {
    struct stat st {};
    sig += file;
    // Followed through links: a profile.d entry is often a link to a package's file.
    if (::stat(file.c_str(), &st) == 0) {
      sig += ' ' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) +
             ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_ino);
    }
    sig += '\n';
  }
  return sig;
}

void LoginEnvironment::captureLocked(const Deadline& deadline, std::string signature) {
  tried_ = true;
  signature_ = std::move(signature);
  agentEnv_ = childEnvironment();
  ++captures_;
  // Through the one spawn routine, so the agent's own secrets never reach the profile either.
  const RunResult r = Run(deadline, timeout_, "bash", {"-lc", kLoginEnvironmentScript});
  const char* shlvl = std::getenv("SHLVL");
  std::optional<Environment> env;
  if (r.ok()) env = parseLoginEnvironment(r.output, shlvl ? shlvl : "");
  if (env) {
    env_ = std::make_shared<const Environment>(std::move(*env));
    if (failureLogged_)
      util::logf("login environment read again: scripts run without a login shell");
    failureLogged_ = false;
    return;
  }
  env_.reset();
  if (!failureLogged_) {
    failureLogged_ = true;
    // The first line is enough: a failing profile can write a lot.
    const std::string why =
        !r.ok() ? std::string(util::trimSpace(r.error.substr(0, r.error.find('\n'))).substr(0, 200))
                : std::string("its output holds no environment");
    util::logf(
        "WARNING: the login environment could not be read ({}); every script runs in a login "
        "shell of its own until a login file changes",
        why.empty() ? "no reason given" : why);
  }
}

std::shared_ptr<const Environment> LoginEnvironment::get() {
  std::lock_guard lock(mu_);
  // The agent's own environment is part of what the login shell started from: a change to it
  // (a test's, or a variable set at run time) is read again too. Comparing it costs no system call.
  if (!tried_ || childEnvironment() != agentEnv_) captureLocked(std::nullopt, signature());
  return env_;
}

void LoginEnvironment::refresh(const Deadline& deadline) {
  std::lock_guard lock(mu_);
  std::string now = signature();
  if (tried_ && now == signature_) return;
  captureLocked(deadline, std::move(now));
}

int LoginEnvironment::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

LoginEnvironment& loginEnvironment() {
  static LoginEnvironment* env = new LoginEnvironment();  // used until the very end
  return *env;
}

}  // namespace kolv::executil
