#include <csignal>

#include "agent/session.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  const auto settings = kolv::agent::startup(argc, argv, &status);
  if (!settings) return status;
  return kolv::agent::runSessionLoop(*settings);
}
