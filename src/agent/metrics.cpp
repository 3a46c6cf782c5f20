#include "agent/metrics.h"

namespace kolv::agent {

// The report is not gathered yet: nothing is sent, and the session goes on.
bool runMetricsTick(const wire::Link&, const Settings&) {
  return true;
}

}  // namespace kolv::agent
