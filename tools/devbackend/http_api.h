#pragma once

// The plain HTTP routes: the agents' registration and the control endpoints that tests drive.

#include "backend.h"
#include "http_types.h"

namespace kolv::devbackend {

// Answers one request (everything except the WebSocket upgrade on "/agent"):
//   POST /api/register                  {"machine": …} → {"ok": true, "token": "<random hex>"}
//   GET  /control/agents                the connected agents
//   POST /control/send[?split=lines]    body = frame text (or one frame per line) to the agent
//   POST /control/binary                body sent as one binary frame
//   POST /control/close?code=N          a close frame with status N (default 1000)
//   POST /control/drop                  the TCP connection closed without a closing handshake
//   POST /control/register-reply?status=N  later registrations answered with status N and the
//                                       body (status 0 restores normal registration)
// The agent routes take "agent=ID"; without it they go to the selected or newest agent.
HttpReply handleHttp(Backend& backend, const HttpRequest& req);

}  // namespace kolv::devbackend
