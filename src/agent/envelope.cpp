#include "agent/envelope.h"

#include <chrono>

namespace kolv::agent {

std::optional<std::string> Envelope::encode(std::string* err) const {
  wire::ordered_json record;
  record["type"] = type;
  record["machine"] = machine;
  record["ts"] = ts;
  if (!auth.empty()) record["auth"] = auth;
  std::string out = wire::encode(record);
  if (payload) {
    // The payload is encoded on its own so a non-finite number fails the whole envelope with the
    // encoder's message, and is spliced in as the last key.
    auto body = wire::encodeChecked(*payload, err);
    if (!body) return std::nullopt;
    out.pop_back();  // the record's closing brace
    out += ",\"payload\":";
    out += *body;
    out += '}';
  }
  return out;
}

Envelope makeEnvelope(std::string type, const std::string& machine, const std::string& token,
                      std::optional<wire::json> payload) {
  Envelope env;
  env.type = std::move(type);
  env.machine = machine;
  env.ts = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  env.auth["token"] = token;
  env.payload = std::move(payload);
  return env;
}

}  // namespace kolv::agent
