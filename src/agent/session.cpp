#include "agent/session.h"

#include "util/log.h"

namespace kolv::agent {

int runSessionLoop(const Settings& s) {
  util::logf("would connect to {}", s.wsAddr);
  return 0;
}

}  // namespace kolv::agent
