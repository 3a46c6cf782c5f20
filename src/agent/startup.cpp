#include "agent/startup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "agent/dependency_check.h"
#include "agent/identity.h"
#include "agent/metrics.h"
#include "agent/miner_api_setting.h"
#include "agent/options.h"
#include "agent/self_digest.h"
#include "executil/runner.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/text.h"
#include "version/version.h"
#include "watchdog/state_file.h"
#include "wire/url.h"

namespace kolv::agent {
namespace {

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

bool isLoopbackHost(const std::string& host) {
  if (util::equalFold(host, "localhost") || host == "::1") return true;
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// Over plain ws:// the token and every command cross the network readable by anyone on the way.
// The built-in endpoint and ws:// keep working, but a backend off the rig gets one clear warning.
void warnIfPlaintext(const std::string& ws) {
  const auto url = wire::parseURL(ws, nullptr);
  if (!url || url->scheme != "ws" || isLoopbackHost(url->hostname())) return;
  util::logf(
      "WARNING: the backend endpoint {} is not encrypted: the token and every command travel in "
      "the clear; use wss:// for a backend that is not on this rig",
      url->redacted());
}

// The scrape listener's address: option, then KOLV_METRICS_LISTEN, then the files. The option was
// checked by the parser; a bad variable or file value leaves the listener off with a warning
// rather than keeping the rig from its backend.
std::optional<wire::ListenAddress> resolveMetricsListen(const Options& opt, const EnvLookup& env,
                                                        const Config& cfg) {
  const auto [text, from] = settingText(opt.metricsListen, "metrics-listen", env,
                                        "KOLV_METRICS_LISTEN", cfg.metricsListen, "metricsListen");
  if (text.empty()) return std::nullopt;
  std::string why;
  auto addr = wire::parseListenAddress(text, &why);
  if (!addr) {
    util::logf("WARNING: Metrics endpoint not started: invalid address {} ({}): {}",
               util::quote(text), from, why);
  }
  return addr;
}

// The watchdog's settings: options, then the KOLV_WATCHDOG* variables, then the files. A bad value
// leaves the watchdog off with an error naming the setting: it restarts miners and reboots the rig,
// so it never runs on a value nobody meant; the rig keeps its backend.
std::optional<watchdog::Settings> resolveWatchdog(const Options& opt, const EnvLookup& env,
                                                  const Config& cfg) {
  std::string error;
  auto settings = watchdog::resolveSettings(opt.watchdog, env, cfg.watchdog, &error);
  if (!settings) {
    util::logf("ERROR: watchdog not started: {}", error);
    return std::nullopt;
  }
  if (!settings->enabled) return std::nullopt;
  return settings;
}

// Whether agent updates need a key: option, then KOLV_UPDATE_KEYS_REQUIRED, then the files, else
// no. A variable that is neither yes nor no counts as yes, with a warning: a typo must not turn a
// fleet's protection off.
bool resolveUpdateKeysRequired(const Options& opt, const EnvLookup& env, const Config& cfg) {
  if (opt.updateKeysRequired) return *opt.updateKeysRequired;
  const std::string text = env("KOLV_UPDATE_KEYS_REQUIRED");
  if (!text.empty()) {
    if (const auto on = util::parseSwitch(text)) return *on;
    util::logf(
        "WARNING: KOLV_UPDATE_KEYS_REQUIRED={} is neither yes nor no; update keys are required",
        util::quote(text));
    return true;
  }
  return cfg.updateKeysRequired.value_or(false);
}

}  // namespace

const char* defaultEndpoint() {
  return "ws://" KOLV_DEFAULT_BACKEND_HOST ":4545/agent";
}

StartupDeps realStartupDeps(int argc, char** argv) {
  StartupDeps d;
  for (int i = 1; i < argc; ++i) d.args.emplace_back(argv[i]);
  d.env = processEnv();
  d.hostname = systemHostname;
  d.selfDigest = computeSelfSHA256;
  d.checkDependencies = [] { kolv::agent::checkDependencies(executil::realHost()); };
  d.registrar = httpRegister;
  d.stderrOut = [](std::string_view text) { util::writeAll(STDERR_FILENO, text); };
  d.printMetrics = [] { return kolv::agent::printMetrics(executil::realHost()); };
  return d;
}

std::optional<Config> runStartup(const StartupDeps& deps, int* exitStatus) {
  // The digest is taken once, before anything else: a replaced executable is reported with its new
  // digest only after a restart.
  setAgentIdentity(version::Version, deps.selfDigest());

  const OptionsResult parsed = parseOptions(deps.args);
  if (parsed.exit) {
    deps.stderrOut(parsed.output);
    *exitStatus = parsed.status;
    return std::nullopt;
  }
  const Options& opt = parsed.options;
  // A one-off look at the report for the rig owner: nothing is read from the configuration files,
  // registered, saved or connected.
  if (opt.printMetrics) {
    applyMinerAPISetting(opt, deps.env, Config{});
    *exitStatus = deps.printMetrics ? deps.printMetrics() : 1;
    return std::nullopt;
  }
  // A person pausing the running service's watchdog: nothing else happens.
  if (opt.watchdogPause) {
    bool ok = false;
    const std::string said =
        watchdog::setPause(deps.host ? *deps.host : executil::realHost(), *opt.watchdogPause, &ok);
    deps.stderrOut(said + "\n");
    *exitStatus = ok ? 0 : 1;
    return std::nullopt;
  }

  const std::optional<std::string> home = homeDir(deps.env);
  const Config cfg = loadConfig(home, deps.workDir, deps.env);

  Config eff;
  eff.ws = firstNonEmpty(opt.ws, firstNonEmpty(cfg.ws, defaultEndpoint()));
  eff.token = firstNonEmpty(opt.token, firstNonEmpty(cfg.token, kPlaceholderToken));
  eff.machine = opt.machine;
  if (eff.machine.empty()) eff.machine = cfg.machine;
  if (eff.machine.empty()) eff.machine = deps.hostname();
  if (eff.machine.empty()) eff.machine = kUnknownMachine;
  // The option is positive when given and the files' value was made positive when loaded.
  eff.interval = opt.interval.count() != 0 ? opt.interval : cfg.interval;
  // Only the files' value is saved back: an option or a variable turns the listener on for this
  // run alone.
  eff.metricsListen = cfg.metricsListen;
  eff.watchdog = cfg.watchdog;
  eff.updateKeysRequired = cfg.updateKeysRequired;
  eff.requireUpdateKeys = resolveUpdateKeysRequired(opt, deps.env, cfg);
  eff.minerApi = cfg.minerApi;

  warnIfPlaintext(eff.ws);
  util::logf("Checking dependencies for monitoring...");
  deps.checkDependencies();

  if (!eff.token.empty() && eff.token != kPlaceholderToken) {
    util::logf("✓ Using configured token for machine {}", eff.machine);
    ensureConfigSaved(eff, home);
  } else {
    const RegisterResult reg = deps.registrar(eff.ws, eff.machine);
    if (reg.ok()) {
      eff.token = reg.token;
      ensureConfigSaved(eff, home);
      util::logf("✓ Registered and saved config for {}", eff.machine);
    } else {
      util::logf("WARNING: Registration failed: {}", reg.error);
      ensureConfigSaved(eff, home);
    }
  }

  // Capped only now: the file keeps the period its owner wrote.
  eff.interval = std::min(eff.interval, kMaxInterval);
  eff.metricsAddress = resolveMetricsListen(opt, deps.env, cfg);
  eff.watchdogSettings = resolveWatchdog(opt, deps.env, cfg);
  applyMinerAPISetting(opt, deps.env, cfg);
  return eff;
}

std::optional<Config> startup(int argc, char** argv, int* exitStatus) {
  return runStartup(realStartupDeps(argc, argv), exitStatus);
}

}  // namespace kolv::agent
