#pragma once

// The record of every outbound message of the session loop that carries the machine name and the
// token (heartbeat, metrics).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "wire/json.h"

namespace kolv::agent {

struct Envelope {
  std::string type;
  std::string machine;
  int64_t ts = 0;                           // whole seconds since the Unix epoch
  std::map<std::string, std::string> auth;  // "auth", left out when empty
  std::optional<wire::json> payload;        // "payload", left out when absent

  // The JSON text with the keys in the order type, machine, ts, auth, payload (the payload's own
  // keys in ascending byte order). Fails like the encoder when the payload holds a non-finite
  // number: nullopt and the message in err.
  std::optional<std::string> encode(std::string* err) const;
};

// An envelope stamped with the current time and auth = {"token": token}.
Envelope makeEnvelope(std::string type, const std::string& machine, const std::string& token,
                      std::optional<wire::json> payload = std::nullopt);

}  // namespace kolv::agent
