#include <csignal>

#include "agent/metrics_endpoint.h"
#include "agent/session.h"
#include "agent/signals.h"
#include "agent/startup.h"
#include "agent/watchdog_hook.h"
#include "agentupdate/trusted_keys.h"
#include "executil/run.h"
#include "shell/shell.h"
#include "util/log.h"

int main(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the blocked interrupt signals.
  std::signal(SIGPIPE, SIG_IGN);
  kolv::agent::installSignalHandling();
  // Takes the service manager's variables before anything else could look at the environment.
  const auto monitor = kolv::agent::monitorFromEnvironment(kolv::shell::openTerminals);
  int status = 0;
  const auto settings = kolv::agent::startup(argc, argv, &status);
  if (!settings) return status;
  // Remote terminals need /bin/bash; say so once instead of failing every shell_open silently.
  kolv::shell::checkBash();
  kolv::agentupdate::setUpdateKeysRequired(settings->requireUpdateKeys);
  // Said once at start, so the owner knows whether updates need a signature (and why every update
  // would be refused) before the first one arrives.
  if (const auto trust = kolv::agentupdate::describeUpdateTrust(
          kolv::agentupdate::loadTrustedKeys(kolv::executil::realHost())))
    kolv::util::logf("{}", *trust);
  const auto metricsEndpoint = kolv::agent::startMetricsEndpoint(*settings);
  const auto watchdog = kolv::agent::startWatchdog(*settings, kolv::executil::realHost(), *monitor);
  const int code = kolv::agent::runSessionLoop(*settings, kolv::agent::armInterrupt(),
                                               kolv::executil::realHost(), *monitor);
  if (watchdog) watchdog->close();
  // The service manager stops the agent alone (its unit keeps what commands and terminals left in
  // the background): the tools the agent itself still runs end with it.
  if (const size_t n = kolv::executil::endRunningChildren(); n > 0)
    kolv::util::logf("stopping: ended {} program(s) the agent was still running", n);
  return code;
}
