#include "shell/detect.h"

#include <dirent.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "executil/spawn.h"
#include "util/file.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace kolv::shell {
namespace {

// The probes start login shells and NSS lookups that can stall (a profile waiting on the network,
// an unreachable LDAP server); the connection's reader waits for them, so none may wait for ever.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

// Uids of human accounts: the range useradd gives regular users, without nobody (65534) and the
// invalid (uid_t)-1 of 16-bit systems (65535).
constexpr int64_t kMinLoginUid = 1000;
constexpr int64_t kMaxLoginUid = 65533;

// bufio.Scanner's line limit, kept so a damaged /etc/passwd is read the way it always was.
constexpr size_t kMaxPasswdLine = 64 * 1024;

const RE2& usernamePattern() {
  static const RE2 re("^[a-zA-Z0-9._-]{1,32}$");
  return re;
}

const std::set<std::string, std::less<>>& systemUsers() {
  static const std::set<std::string, std::less<>> names = {
      "nobody",
      "daemon",
      "bin",
      "sys",
      "sync",
      "games",
      "man",
      "lp",
      "mail",
      "news",
      "uucp",
      "proxy",
      "www-data",
      "backup",
      "list",
      "irc",
      "gnats",
      "systemd-network",
      "systemd-resolve",
      "messagebus",
      "sshd",
      "pollinate",
      "tcpdump",
      "tss",
      "landscape",
      "fwupd-refresh",
      "usbmux",
      "nvidia-persistenced",
      "hive",
  };
  return names;
}

// Prints the owner of the first process whose command name looks like a known miner.
constexpr const char* kMinerOwnerScript =
    "ps -eo user:30,comm 2>/dev/null | awk '$2 ~ "
    "/(lolMiner|lolminer|trex|gminer|nbminer|teamredminer|rigel|bzminer|onezerominer|hellminer|"
    "xmrig|ethminer|phoenixminer|srbminer|nanominer|minergate|cgminer|bminer|excavator|miniZ|"
    "daggerhashimoto)/ {\n"
    "  print $1; exit\n"
    "}'";

bool matchesUsernamePattern(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), usernamePattern());
}

struct Candidate {
  int64_t uid;
  std::string name;
};

// The name of the candidate with the lowest uid (the first one on a tie), or empty text.
std::string lowestUid(const std::vector<Candidate>& candidates) {
  const auto it = std::min_element(candidates.begin(), candidates.end(),
                                   [](const auto& a, const auto& b) { return a.uid < b.uid; });
  return it == candidates.end() ? std::string() : it->name;
}

}  // namespace

std::string normalizeShellUser(std::string_view raw) {
  const std::string_view name = util::trimSpace(raw);
  // A leading "-" would make runuser, su and getent read the name as an option; no account can
  // have one (useradd refuses it).
  if (name.empty() || name.front() == '-' || util::equalFold(name, "root") ||
      !matchesUsernamePattern(name))
    return {};
  return std::string(name);
}

bool isLoginUser(std::string_view name, int64_t uid) {
  return uid >= kMinLoginUid && uid <= kMaxLoginUid && matchesUsernamePattern(name) &&
         systemUsers().count(name) == 0;
}

bool isInteractiveShell(std::string_view shell) {
  const std::string_view s = util::trimSpace(shell);
  if (s.empty() || s == "/usr/sbin/nologin" || s == "/bin/false" || s == "/sbin/nologin")
    return false;
  return s.find("sh") != std::string_view::npos;
}

bool onSearchPath(std::string_view program) {
  return executil::lookPath(program).has_value();
}

UserResolver::UserResolver(DetectProbes probes) : probes_(std::move(probes)) {
  if (!probes_.host) probes_.host = &executil::realHost();
  if (!probes_.users) probes_.users = &systemUserDatabase();
  if (!probes_.effectiveUid)
    probes_.effectiveUid = [] { return static_cast<uint32_t>(::geteuid()); };
  if (!probes_.configuredUser)
    probes_.configuredUser = [] {
      const char* v = std::getenv("KOLV_SHELL_USER");
      return std::string(v ? v : "");
    };
  if (!probes_.runuserAvailable) probes_.runuserAvailable = [] { return onSearchPath("runuser"); };
}

std::string UserResolver::resolveShellUser(const std::string& configured) const {
  if (const std::string u = normalizeShellUser(configured); !u.empty())
    if (std::string v = verifyResolvedUser(u); !v.empty()) return v;
  if (const std::string u = normalizeShellUser(probes_.configuredUser()); !u.empty())
    if (std::string v = verifyResolvedUser(u); !v.empty()) return v;
  // A detected user that fails verification ends the search: the later sources are weaker
  // guesses, and a rig whose miner owner cannot log in should not get a random account.
  if (const std::string u = detectInteractiveUser(); !u.empty()) return verifyResolvedUser(u);
  return {};
}

std::string UserResolver::verifyResolvedUser(const std::string& raw) const {
  const std::string name = normalizeShellUser(raw);
  if (name.empty()) return {};
  if (canSwitchToUser(name)) return name;
  // An account served by a slow or lazily started NSS backend (sssd, LDAP) may be unknown to the
  // first lookup; getent wakes it up, and the switch is tried once more.
  const auto found = probes_.host->run(std::nullopt, kProbeTimeout, "getent", {"passwd", name});
  if (found.ok() && !util::trimSpace(found.output).empty() && canSwitchToUser(name)) return name;
  return {};
}

bool UserResolver::canSwitchToUser(const std::string& name) const {
  if (name.empty() || !userExists(name) || probes_.effectiveUid() != 0) return false;
  // The login shell runs the account's profile; standard error is folded in so a profile that
  // prints anything besides the name fails the test, as it would garble the terminal.
  const std::string script = std::string(runuserAvailable() ? "runuser" : "su") + " -l " +
                             util::shellQuote(name) + " -c 'id -un' 2>&1";
  const auto r = probes_.host->run(std::nullopt, kProbeTimeout, "bash", {"-c", script});
  return r.ok() && util::trimSpace(r.output) == name;
}

std::string UserResolver::detectInteractiveUser() const {
  if (std::string u = ownerOfMiningProcess(); !u.empty()) return u;
  if (std::string u = loggedInUser(); !u.empty()) return u;
  if (std::string u = userFromSystemdSessions(); !u.empty()) return u;
  return primaryPasswdUser();
}

std::string UserResolver::ownerOfMiningProcess() const {
  const auto r = probes_.host->run(std::nullopt, kProbeTimeout, "bash", {"-lc", kMinerOwnerScript});
  return normalizeShellUser(r.output);
}

std::string UserResolver::loggedInUser() const {
  const auto r = probes_.host->run(std::nullopt, kProbeTimeout, "who", {});
  if (!r.ok()) return {};
  for (const auto& line : util::lines(r.output)) {
    const auto words = util::fields(line);
    if (words.empty()) continue;
    if (std::string u = normalizeShellUser(words.front()); !u.empty()) return u;
  }
  return {};
}

std::string UserResolver::userFromSystemdSessions() const {
  DIR* dir = ::opendir(probes_.host->path("/run/systemd/users").c_str());
  if (!dir) return {};
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  ::closedir(dir);

  std::vector<Candidate> candidates;
  for (const auto& entry : entries) {
    const auto uid = util::parseInt(entry);
    if (!uid || *uid < kMinLoginUid || *uid > UINT32_MAX) continue;
    const auto account = probes_.users->byUid(static_cast<uint32_t>(*uid));
    if (account && isLoginUser(account->name, *uid)) candidates.push_back({*uid, account->name});
  }
  return lowestUid(candidates);
}

std::string UserResolver::primaryPasswdUser() const {
  const auto content = util::readFile(probes_.host->path("/etc/passwd"));
  if (!content) return {};
  std::vector<Candidate> candidates;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxPasswdLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto f = util::split(line, ":");
    if (f.size() < 7) continue;
    const auto uid = util::parseInt(f[2]);
    if (!uid || !isLoginUser(f[0], *uid) || !isInteractiveShell(f[6])) continue;
    if (f[5].rfind("/home/", 0) != 0) continue;
    candidates.push_back({*uid, f[0]});
  }
  return lowestUid(candidates);
}

bool UserResolver::userExists(const std::string& name) const {
  return probes_.users->byName(name).has_value();
}

bool UserResolver::runuserAvailable() const {
  return probes_.runuserAvailable();
}

std::string resolveShellUser(const std::string& configured) {
  static const UserResolver resolver;
  return resolver.resolveShellUser(configured);
}

}  // namespace kolv::shell
