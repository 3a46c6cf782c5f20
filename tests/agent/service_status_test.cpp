#include "agent/service_status.h"

#include <gtest/gtest.h>

#include <ctime>

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;
using Phase = ServiceState::Phase;

// 12:00:05 local time today, whatever the machine's zone.
std::chrono::system_clock::time_point localNoon(int seconds) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = seconds;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ServiceStatus, Lines) {
  ServiceState connected;
  connected.phase = Phase::kConnected;
  connected.endpoint = "wss://backend.example/agent";
  connected.lastReport = localNoon(5);
  connected.terminals = 1;

  ServiceState fresh = connected;
  fresh.lastReport.reset();
  fresh.terminals = 0;

  ServiceState waiting;
  waiting.phase = Phase::kWaiting;
  waiting.endpoint = "wss://backend.example/agent";
  waiting.lastError = "connection refused";
  waiting.retryIn = 8s;
  waiting.since = localNoon(10);

  ServiceState redial = waiting;
  redial.phase = Phase::kConnecting;

  ServiceState anonymous = connected;
  anonymous.anonymous = true;
  anonymous.terminals = 2;

  ServiceState stopping = anonymous;
  stopping.phase = Phase::kStopping;
  stopping.watchdog = "GPU miner below 120 MH/s for 1m0s, restart in 4m0s";

  ServiceState counting = anonymous;
  counting.watchdog = stopping.watchdog;

  ServiceState longError = waiting;
  longError.lastError = std::string(98, 'x') + "ééé";

  const struct {
    const char* name;
    ServiceState state;
    std::string want;
  } cases[] = {
      {"connected", connected,
       "connected to wss://backend.example/agent, last report 12:00:05, 1 terminal"},
      {"no report yet", fresh,
       "connected to wss://backend.example/agent, no report yet, 0 terminals"},
      {"waiting", waiting, "reconnecting in 8s: connection refused (since 12:00:10)"},
      {"dialling again", redial,
       "reconnecting to wss://backend.example/agent after: connection refused (since 12:00:10)"},
      {"anonymous", anonymous,
       "connected to wss://backend.example/agent, last report 12:00:05, 2 terminals; "
       "registration failed, running as anon-auth"},
      {"stopping", stopping, "stopping"},
      {"watchdog counting down", counting,
       "connected to wss://backend.example/agent, last report 12:00:05, 2 terminals; "
       "registration failed, running as anon-auth; watchdog: GPU miner below 120 MH/s for 1m0s, "
       "restart in 4m0s"},
      // Cut at 100 bytes, but never inside a character.
      {"long error", longError,
       "reconnecting in 8s: " + std::string(98, 'x') + "é... (since 12:00:10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStatus(c.state), c.want) << c.name;
}

TEST(ServiceStatus, EndpointHoldsNoSecret) {
  EXPECT_EQ(statusEndpoint("wss://rig:s3cret@backend.example:8443/agent?token=tok-123#x"),
            "wss://backend.example:8443/agent");
  EXPECT_EQ(statusEndpoint("ws://127.0.0.1:4545/agent"), "ws://127.0.0.1:4545/agent");
  EXPECT_EQ(statusEndpoint("ws://a b/"), "an invalid endpoint");
}

}  // namespace
}  // namespace kolv::agent
