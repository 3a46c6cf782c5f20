#include "agent/handlers.h"

namespace kolv::agent {

HandlerResult handleApplyOverclock(const wire::json&, const executil::Host&) {
  return HandlerResult::fail("apply_overclock is not available yet");
}

}  // namespace kolv::agent
