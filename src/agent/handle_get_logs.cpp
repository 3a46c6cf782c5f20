#include "agent/handlers.h"

namespace kolv::agent {

HandlerResult handleGetLogs(const wire::json&, const executil::Host&) {
  return HandlerResult::fail("get_logs is not available yet");
}

}  // namespace kolv::agent
