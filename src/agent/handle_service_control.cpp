#include "agent/handlers.h"

namespace kolv::agent {

HandlerResult handleServiceControl(const wire::json&, const executil::Host&) {
  return HandlerResult::fail("service_control is not available yet");
}

}  // namespace kolv::agent
