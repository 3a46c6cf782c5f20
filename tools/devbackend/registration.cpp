#include "registration.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "summary.h"
#include "util/text.h"

namespace kolv::devbackend {

std::string newToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

HttpReply handleRegister(Backend& backend, const HttpRequest& req) {
  const auto body = wire::decode(req.body, nullptr);
  const std::string machine = body ? wire::getString(*body, "machine") : "";
  wire::json entry = {{"kind", "register"}, {"data", body ? *body : wire::json(req.body)}};

  HttpReply reply;
  if (backend.registerReply.status != 0) {
    reply = {backend.registerReply.status, backend.registerReply.body};
    backend.printer.line(fmt::format("register: machine {} answered with the scripted status {}",
                                     util::quote(machine), reply.status));
  } else {
    const std::string token = newToken();
    reply.body = wire::encode(wire::json{{"ok", true}, {"token", token}});
    entry["token"] = token;  // the record file is the tests' view; it is created owner-only
    backend.printer.line(
        fmt::format("register: machine {} → token {}", util::quote(machine), tokenPrefix(token)));
  }
  entry["status"] = reply.status;
  backend.recorder.record(entry);
  return reply;
}

}  // namespace kolv::devbackend
