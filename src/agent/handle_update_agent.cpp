#include "agent/handlers.h"

namespace kolv::agent {

HandlerResult handleUpdateAgent(const wire::json&, const executil::Host&) {
  return HandlerResult::fail("update_agent is not available yet");
}

}  // namespace kolv::agent
