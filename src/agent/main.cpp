#include <csignal>

#include "agent/session.h"
#include "agent/signals.h"
#include "agent/startup.h"
#include "shell/shell.h"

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
  return kolv::agent::runSessionLoop(*settings, kolv::agent::armInterrupt(),
                                     kolv::executil::realHost(), *monitor);
}
