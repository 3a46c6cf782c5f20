#pragma once

// The miner API setting (-miner-api, KOLV_MINER_API, "minerApi"): "off", "on" (the default:
// the APIs of the rig's own miners, found on loopback), or a comma-separated list of endpoints
// read besides those, each "host:port" or "dialect@host:port".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minerapi/client.h"
#include "minerapi/dialect.h"

namespace kolv::minerapi {

struct ExplicitEndpoint {
  Endpoint at;
  const Dialect* dialect = nullptr;  // nullptr: recognised from the answer
};

struct Settings {
  bool enabled = true;
  std::vector<ExplicitEndpoint> endpoints;
};

// The setting's value; nullopt with the reason for a value that is none of the forms above (hosts
// are numeric addresses or "localhost", ports 1 to 65535, dialects from the table).
std::optional<Settings> parseSettings(std::string_view text, std::string* why);

// Whether the endpoint's address is a loopback one.
bool isLoopback(const Endpoint& at);

}  // namespace kolv::minerapi
