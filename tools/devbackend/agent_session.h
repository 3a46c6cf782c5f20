#pragma once

// Starts the WebSocket side of an agent connection on "/agent": the handshake for the upgrade
// request already read, then one read in flight at all times and a queue that keeps one write
// (text, binary or close) in flight. Everything runs on the I/O thread.

#include "agent_hub.h"
#include "beast.h"

namespace kolv::devbackend {

void startAgentSession(int id, beast::tcp_stream&& stream, Request upgrade, AgentHub& hub);
// The same over a connection whose TLS handshake is done (wss).
void startAgentSession(int id, TlsStream&& stream, Request upgrade, AgentHub& hub);

}  // namespace kolv::devbackend
