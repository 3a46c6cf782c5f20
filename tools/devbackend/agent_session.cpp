#include "agent_session.h"

#include "agent_session_stream.h"

namespace kolv::devbackend {

void startAgentSession(int id, beast::tcp_stream&& stream, Request upgrade, AgentHub& hub) {
  std::make_shared<detail::AgentSession<beast::tcp_stream>>(id, std::move(stream), hub)
      ->start(std::move(upgrade));
}

}  // namespace kolv::devbackend
