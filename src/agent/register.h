#pragma once

// Registration: the agent without a real token asks the backend for one over HTTP, once per start.

#include <optional>
#include <string>

namespace kolv::agent {

inline constexpr const char* kPlaceholderToken = "anon-auth";

struct RegisterResult {
  std::string token;  // the new token on success
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

// The registration address for a WebSocket endpoint: "https" for "wss", "http" otherwise, the
// endpoint's host and port as written, and the path "/api/register". nullopt and the URL parser's
// message when wsURL is not a URL.
std::optional<std::string> registerEndpoint(const std::string& wsURL, std::string* err);

// POSTs {"machine": machine} to the registration address with a 5-second limit on the whole
// exchange. Errors: the URL parser's or HTTP client's message, "register status %d" for any status
// but 200, the JSON decoder's message, or "invalid register response" when the answer has no
// "ok": true with a non-empty "token".
RegisterResult httpRegister(const std::string& wsURL, const std::string& machine);

}  // namespace kolv::agent
