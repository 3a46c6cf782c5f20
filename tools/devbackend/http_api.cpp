#include "http_api.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>

#include "agent.h"
#include "registration.h"
#include "util/text.h"

namespace kolv::devbackend {
namespace {

using Query = std::map<std::string, std::string>;

struct Target {
  std::string path;
  Query query;
};

Target splitTarget(std::string_view target) {
  Target out;
  const size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return out;
  for (const auto& pair : util::split(target.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.query[pair] = "";
    } else {
      out.query[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  return out;
}

std::optional<int64_t> queryInt(const Query& q, const std::string& key) {
  const auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return util::parseInt(it->second);
}

constexpr unsigned kOk = 200, kBadRequest = 400, kNotFound = 404, kMethodNotAllowed = 405,
                   kConflict = 409;

HttpReply reply(unsigned status, const wire::json& body) {
  return {status, wire::encode(body) + "\n"};
}

HttpReply fail(unsigned status, const std::string& error) {
  return reply(status, {{"ok", false}, {"error", error}});
}

wire::json describe(const Agent& agent, const AgentHub& hub) {
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(agent.connectedAt().time_since_epoch());
  const auto target = hub.target();
  return {{"id", agent.id()},
          {"machine", agent.machine()},
          {"remote", agent.remote()},
          {"connectedAt", since.count()},
          {"target", target && target.get() == &agent}};
}

HttpReply agentRoute(Backend& backend, const HttpRequest& req, const Target& t) {
  if (req.method != "POST") return fail(kMethodNotAllowed, "POST");
  std::optional<int> id;
  if (t.query.count("agent")) {
    const auto v = queryInt(t.query, "agent");
    if (!v) return fail(kBadRequest, "agent must be a number");
    id = static_cast<int>(*v);
  }
  const auto agent = backend.hub.target(id);
  if (!agent) return fail(kConflict, "no agent connected");

  int frames = 0;
  if (t.path == "/control/send") {
    const auto split = t.query.find("split");
    if (split != t.query.end() && split->second == "lines") {
      for (const auto& l : util::lines(req.body)) {
        if (l.empty()) continue;
        agent->send(l);
        ++frames;
      }
    } else {
      agent->send(req.body);
      frames = 1;
    }
  } else if (t.path == "/control/binary") {
    agent->send(req.body, true);
    frames = 1;
  } else if (t.path == "/control/close") {
    const auto code =
        t.query.count("code") ? queryInt(t.query, "code") : std::optional<int64_t>(1000);
    if (!code || *code < 0 || *code > 65535)
      return fail(kBadRequest, "code must be a number from 0 to 65535");
    agent->close(static_cast<uint16_t>(*code));
    frames = 1;
  } else if (t.path == "/control/drop") {
    agent->drop();
  } else {
    return fail(kNotFound, "no route " + t.path);
  }
  return reply(kOk, {{"ok", true}, {"agent", agent->id()}, {"frames", frames}});
}

HttpReply registerReplyRoute(Backend& backend, const HttpRequest& req, const Target& t) {
  const auto status = queryInt(t.query, "status");
  if (!status || *status < 0 || *status > 999 || (*status != 0 && *status < 100))
    return fail(kBadRequest, "status must be 0 or an HTTP status code");
  backend.registerReply = {static_cast<unsigned>(*status), req.body};
  return reply(kOk, {{"ok", true}});
}

}  // namespace

HttpReply handleHttp(Backend& backend, const HttpRequest& req) {
  const Target t = splitTarget(req.target);
  if (t.path == "/api/register") {
    if (req.method != "POST") return fail(kMethodNotAllowed, "POST");
    return handleRegister(backend, req);
  }
  if (t.path == "/control/agents") {
    wire::json list = wire::json::array();
    for (const auto& a : backend.hub.agents()) list.push_back(describe(*a, backend.hub));
    return reply(kOk, list);
  }
  if (t.path == "/control/register-reply") {
    if (req.method != "POST") return fail(kMethodNotAllowed, "POST");
    return registerReplyRoute(backend, req, t);
  }
  if (t.path.starts_with("/control/")) return agentRoute(backend, req, t);
  return fail(kNotFound, "no route " + t.path);
}

}  // namespace kolv::devbackend
