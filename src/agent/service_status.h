#pragma once

// The one-line state the agent shows in `systemctl status kolv-agent`.

#include <chrono>
#include <optional>
#include <string>

namespace kolv::agent {

struct ServiceState {
  enum class Phase { kStarting, kConnecting, kConnected, kWaiting, kStopping };
  Phase phase = Phase::kStarting;
  std::string endpoint;  // the backend as shown: no user information, no query
  // Why the last connection attempt or session ended, and when the agent lost the backend; both
  // empty while connected.
  std::string lastError;
  std::optional<std::chrono::system_clock::time_point> since;
  std::chrono::seconds retryIn{0};  // kWaiting: the wait before the next dial
  std::optional<std::chrono::system_clock::time_point> lastReport;
  size_t terminals = 0;
  bool anonymous = false;  // running with the placeholder token: registration failed
  std::string watchdog;    // what the local watchdog counts down; empty while nothing
};

// "connected to wss://backend.example/agent, last report 12:00:05, 1 terminal",
// "reconnecting in 8s: connection refused (since 11:42:10)", with
// "; registration failed, running as anon-auth" added while the agent has no token of its own, and
// "; watchdog: GPU miner below 120 MH/s for 1m0s, restart in 4m0s" while the watchdog counts down.
// Times are local wall-clock times.
std::string formatStatus(const ServiceState& state);

// The endpoint as the status shows it: scheme, host, port and path only, so neither a password
// nor a token in the query ever reaches the service manager.
std::string statusEndpoint(const std::string& wsAddr);

}  // namespace kolv::agent
