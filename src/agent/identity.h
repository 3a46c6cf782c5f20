#pragma once

// The agent's identity, reported in every metrics payload: set once at start-up, before any other
// thread starts, and only read afterwards.

#include <string>

namespace kolv::agent {

// A copy of the build version.
const std::string& agentSelfVersion();
// The SHA-256 digest of the running executable as read at start, or empty text.
const std::string& agentSelfSHA256();

// Sets both values; called once by start-up (and by tests).
void setAgentIdentity(std::string version, std::string sha256);

}  // namespace kolv::agent
