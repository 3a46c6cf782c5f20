#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/register.h"
#include "executil/runner.h"

namespace kolv::agent {

// The built-in backend endpoint, used when neither an option, the environment nor a file names one.
// "ws://<host>:4545/agent", the host set when the program is built.
const char* defaultEndpoint();

// Machine name used when the host name cannot be read.
inline constexpr const char* kUnknownMachine = "agent-unknown";

// What start-up reads from and does to the outside world; tests replace any of it.
struct StartupDeps {
  std::vector<std::string> args;            // the arguments after the program name
  EnvLookup env;                            // environment variables (HOME, QUON_AGENT_*)
  std::string workDir;                      // where ./kolv-agent.json is; empty: current dir
  std::function<std::string()> hostname;    // the host name, empty when unknown
  std::function<std::string()> selfDigest;  // the running executable's SHA-256
  std::function<void()> checkDependencies;  // logs which monitoring tools are missing
  std::function<RegisterResult(const std::string& wsURL, const std::string& machine)> registrar;
  std::function<void(std::string_view)> stderrOut;  // option errors and the usage listing
  std::function<int()> printMetrics;  // -print-metrics: one report on standard output; exit status
  const executil::Host* host = nullptr;  // where -watchdog-pause writes; null: the real host
};

// The real world: argv, the process environment, the current directory, the real host.
StartupDeps realStartupDeps(int argc, char** argv);

// Start-up: identity and digest, options, configuration, dependency check, token decision,
// saving. Returns the resolved settings for the session loop, or nullopt with the exit status when
// the program must end now (an option error: 2; -h or -help: 0; -print-metrics: the print's
// status).
std::optional<Config> runStartup(const StartupDeps& deps, int* exitStatus);

// runStartup(realStartupDeps(argc, argv), exitStatus).
std::optional<Config> startup(int argc, char** argv, int* exitStatus);

}  // namespace kolv::agent
