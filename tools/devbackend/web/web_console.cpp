#include "web/web_console.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent.h"
#include "backend.h"
#include "util/text.h"
#include "web/web_client.h"

namespace kolv::devbackend::web {
namespace {

using wire::json;

constexpr size_t kMaxLogLines = 200;
constexpr size_t kMaxHistoryPoints = 2000;  // 30 minutes of 1-second reports, and some
constexpr int kMaxTerminalSide = 1000;      // columns or rows
constexpr std::string_view kSourcePrefix = "INFO: hashrate source: ";
// The commands the page offers; anything else is refused.
constexpr std::string_view kWebCommands[] = {"execute_command", "service_control", "get_logs"};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t msOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

const json& memberOf(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  const auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A whole number in [lo, hi] from a browser's message.
std::optional<int64_t> wholeIn(const json& msg, std::string_view key, int64_t lo, int64_t hi) {
  const auto v = wire::getNumber(msg, key);
  if (!v || *v != std::floor(*v) || *v < static_cast<double>(lo) || *v > static_cast<double>(hi))
    return std::nullopt;
  return static_cast<int64_t>(*v);
}

// The figures the charts draw, per GPU, from a report's payload.
json chartPoint(int64_t t, const json& payload) {
  json gpus = json::array();
  const json& list = memberOf(payload, "gpu");
  if (list.is_array()) {
    for (const auto& g : list) {
      json p = json::object();
      for (const char* key : {"tempC", "powerW"})
        if (const auto v = wire::getNumber(g, key)) p[key] = wire::number(*v);
      const std::string hashrate = wire::getString(g, "hashrate");
      if (!hashrate.empty()) p["hashrate"] = hashrate;
      gpus.push_back(std::move(p));
    }
  }
  return {{"t", t}, {"gpu", std::move(gpus)}};
}

}  // namespace

std::pair<std::string, std::string> hashrateSourceOf(std::string_view line) {
  const size_t at = line.find(kSourcePrefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + kSourcePrefix.size());
  const size_t eq = rest.find(" = ");
  if (eq == std::string_view::npos) return {};
  std::string_view what = util::trimSpace(rest.substr(0, eq));
  const std::string_view source = util::trimSpace(rest.substr(eq + 3));
  if (what == "cpu") return {"cpu", std::string(source)};
  if (!what.starts_with("gpu ")) return {};
  what = util::trimSpace(what.substr(4));
  const auto index = util::parseInt(what);
  if (!index || *index < 0) return {};
  return {std::to_string(*index), std::string(source)};
}

WebConsole::WebConsole(Backend& backend) : backend_(backend) {}

WebConsole::~WebConsole() = default;

WebClient* WebConsole::client(int id) const {
  const auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.get();
}

void WebConsole::sendTo(int id, const json& message) {
  if (auto* c = client(id)) c->send(wire::encode(message));
}

void WebConsole::broadcast(const json& message) {
  if (clients_.empty()) return;
  const std::string text = wire::encode(message);
  // A copy: a browser over its queue limit is dropped, which leaves the map.
  const auto all = clients_;
  for (const auto& [id, c] : all) c->send(text);
}

json WebConsole::agentList() const {
  json list = json::array();
  for (const auto& a : backend_.hub.agents()) {
    json entry = {{"id", a->id()},
                  {"machine", a->machine()},
                  {"remote", a->remote()},
                  {"connectedAt", msOf(a->connectedAt())}};
    if (const auto it = rigs_.find(a->id()); it != rigs_.end()) {
      const Rig& rig = it->second;
      if (!rig.version.empty()) entry["version"] = rig.version;
      if (rig.lastReportMs) entry["lastReport"] = rig.lastReportMs;
      if (rig.lastHeartbeatMs) entry["lastHeartbeat"] = rig.lastHeartbeatMs;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

void WebConsole::clientJoined(const std::shared_ptr<WebClient>& c) {
  clients_[c->id()] = c;
  json logLines = json::array();
  for (const auto& l : logLines_) logLines.push_back(l);
  c->send(wire::encode(json{{"type", "welcome"},
                            {"client", c->id()},
                            {"serverTime", nowMs()},
                            {"historyMinutes", kHistory.count()},
                            {"agentLog", agentLogFollowed_},
                            {"agents", agentList()},
                            {"log", std::move(logLines)},
                            {"sources", sources_}}));
  // Each rig's last report, so the page has figures before the next tick.
  for (const auto& [id, rig] : rigs_) {
    if (rig.lastReportMs)
      c->send(wire::encode(json{{"type", "report"},
                                {"agent", id},
                                {"at", rig.lastReportMs},
                                {"payload", rig.lastPayload}}));
  }
}

void WebConsole::clientLeft(const WebClient& c) {
  const int id = c.id();
  // Closing the tab closes its terminals on the rigs.
  std::vector<std::string> own;
  for (const auto& [sid, s] : sessions_)
    if (s.client == id) own.push_back(sid);
  for (const auto& sid : own) {
    backend_.printer.line(fmt::format("web: terminal {} closed: its page went away", sid));
    endSession(sid, "", true);
  }
  std::erase_if(pending_, [id](const auto& p) { return p.second.client == id; });
  clients_.erase(id);
  maybeResume();
}

void WebConsole::clientMessage(WebClient& c, std::string_view text) {
  std::string err;
  const auto msg = wire::decode(text, &err);
  if (!msg || !msg->is_object()) {
    c.send(wire::encode(json{{"type", "error"}, {"error", "not a JSON object"}}));
    return;
  }
  const std::string type = wire::getString(*msg, "type");
  if (type == "watch") {
    if (const auto agent = wholeIn(*msg, "agent", 1, INT32_MAX))
      sendHistory(c, static_cast<int>(*agent));
  } else if (type == "command") {
    runCommand(c, *msg);
  } else if (type == "shell_open") {
    openShell(c, *msg);
  } else if (type == "shell_input" || type == "shell_resize" || type == "shell_close") {
    forwardShell(c, *msg, type);
  } else if (type == "ack") {
    const auto it = sessions_.find(wire::getString(*msg, "session"));
    const auto bytes = wholeIn(*msg, "bytes", 0, INT64_MAX / 2);
    if (it == sessions_.end() || it->second.client != c.id() || !bytes) return;
    it->second.unacked -= std::min(it->second.unacked, static_cast<size_t>(*bytes));
    maybeResume();
  } else {
    c.send(wire::encode(
        json{{"type", "error"}, {"error", "unknown message type " + util::quote(type)}}));
  }
}

void WebConsole::sendHistory(WebClient& c, int agent) {
  json points = json::array();
  if (const auto it = rigs_.find(agent); it != rigs_.end())
    for (const auto& p : it->second.history) points.push_back(p);
  c.send(wire::encode(json{{"type", "history"}, {"agent", agent}, {"points", std::move(points)}}));
}

void WebConsole::runCommand(WebClient& c, const json& msg) {
  const json& request = memberOf(msg, "request");
  const auto fail = [&](const std::string& why) {
    c.send(wire::encode(json{{"type", "error"}, {"request", request}, {"error", why}}));
  };
  const std::string name = wire::getString(msg, "command");
  if (std::find(std::begin(kWebCommands), std::end(kWebCommands), name) == std::end(kWebCommands))
    return fail("the web console does not send " + util::quote(name));
  const json& params = memberOf(msg, "params");
  if (!params.is_null() && !params.is_object()) return fail("params must be an object");
  const auto agentId = wholeIn(msg, "agent", 1, INT32_MAX);
  const auto agent = agentId ? backend_.hub.target(static_cast<int>(*agentId)) : nullptr;
  if (!agent) return fail("that rig is not connected");
  const std::string id = backend_.results.nextId();
  backend_.results.expect(id, "web: " + name);
  pending_[id] = Pending{c.id(), agent->id(), request};
  agent->send(wire::encode(json{{"type", "command"},
                                {"id", id},
                                {"command", name},
                                {"params", params.is_object() ? params : json::object()}}));
  backend_.printer.line(
      fmt::format("[{}] web: {} sent as command {}", agent->label(), name, util::quote(id)));
}

void WebConsole::openShell(WebClient& c, const json& msg) {
  const json& request = memberOf(msg, "request");
  const auto agentId = wholeIn(msg, "agent", 1, INT32_MAX);
  const auto agent = agentId ? backend_.hub.target(static_cast<int>(*agentId)) : nullptr;
  if (!agent) {
    c.send(wire::encode(
        json{{"type", "error"}, {"request", request}, {"error", "that rig is not connected"}}));
    return;
  }
  const std::string sid = fmt::format("web-{}-{}", c.id(), ++nextSession_);
  sessions_[sid] = Session{c.id(), agent->id(), 0};
  json open = {{"type", "shell_open"}, {"sessionId", sid}};
  const auto cols = wholeIn(msg, "cols", 1, kMaxTerminalSide);
  const auto rows = wholeIn(msg, "rows", 1, kMaxTerminalSide);
  if (cols && rows) {
    open["cols"] = *cols;
    open["rows"] = *rows;
  }
  agent->send(wire::encode(open));
  c.send(wire::encode(json{{"type", "shell_opened"}, {"request", request}, {"session", sid}}));
  backend_.printer.line(fmt::format("[{}] web: terminal {} opened", agent->label(), sid));
}

void WebConsole::forwardShell(WebClient& c, const json& msg, const std::string& type) {
  const std::string sid = wire::getString(msg, "session");
  const auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.client != c.id()) return;  // ended meanwhile
  if (type == "shell_close") {
    backend_.printer.line(fmt::format("web: terminal {} closed from its page", sid));
    endSession(sid, "", true);
    return;
  }
  const auto agent = backend_.hub.target(it->second.agent);
  if (!agent) return;
  json out = {{"type", type}, {"sessionId", sid}};
  if (type == "shell_input") {
    const json& data = memberOf(msg, "data");
    if (!data.is_string()) return;
    out["data"] = data;
  } else {
    const auto cols = wholeIn(msg, "cols", 1, kMaxTerminalSide);
    const auto rows = wholeIn(msg, "rows", 1, kMaxTerminalSide);
    if (!cols || !rows) return;
    out["cols"] = *cols;
    out["rows"] = *rows;
  }
  agent->send(wire::encode(out));
}

void WebConsole::endSession(const std::string& sid, const std::string& why, bool tellAgent) {
  const auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  const Session s = it->second;
  sessions_.erase(it);
  if (tellAgent)
    if (const auto agent = backend_.hub.target(s.agent))
      agent->send(wire::encode(json{{"type", "shell_close"}, {"sessionId", sid}}));
  if (!why.empty()) sendTo(s.client, {{"type", "shell_closed"}, {"session", sid}, {"why", why}});
  maybeResume();
}

void WebConsole::agentConnected(const std::shared_ptr<Agent>&) {
  broadcast({{"type", "agents"}, {"agents", agentList()}});
}

void WebConsole::agentDisconnected(const Agent& agent) {
  const int id = agent.id();
  std::vector<std::string> gone;
  for (const auto& [sid, s] : sessions_)
    if (s.agent == id) gone.push_back(sid);
  for (const auto& sid : gone) endSession(sid, "the rig disconnected", false);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.agent != id) {
      ++it;
      continue;
    }
    sendTo(it->second.client, {{"type", "error"},
                               {"request", it->second.request},
                               {"error", "the rig disconnected before answering"}});
    it = pending_.erase(it);
  }
  rigs_.erase(id);
  broadcast({{"type", "agents"}, {"agents", agentList()}});
}

bool WebConsole::agentMessage(Agent& agent, const json& message, const std::string& raw) {
  const std::string type = wire::getString(message, "type");
  const int id = agent.id();
  if (type == "metrics") {
    Rig& rig = rigs_[id];
    const int64_t now = nowMs();
    rig.lastReportMs = now;
    rig.lastPayload = memberOf(message, "payload");
    const std::string version = wire::getString(memberOf(rig.lastPayload, "agent"), "version");
    if (!version.empty()) rig.version = version;
    rig.history.push_back(chartPoint(now, rig.lastPayload));
    const int64_t oldest = now - std::chrono::milliseconds(kHistory).count();
    while (!rig.history.empty() && (rig.history.size() > kMaxHistoryPoints ||
                                    rig.history.front()["t"].get<int64_t>() < oldest))
      rig.history.pop_front();
    broadcast({{"type", "report"}, {"agent", id}, {"at", now}, {"payload", rig.lastPayload}});
    broadcast({{"type", "agents"}, {"agents", agentList()}});
    return false;
  }
  if (type == "heartbeat") {
    rigs_[id].lastHeartbeatMs = nowMs();
    broadcast({{"type", "agents"}, {"agents", agentList()}});
    return false;
  }
  if (type == "command_result") {
    const auto it = pending_.find(wire::getString(message, "id"));
    if (it == pending_.end() || it->second.agent != id) return false;
    // The frame's text goes along, so the page shows the result exactly as the agent sent it.
    sendTo(it->second.client, {{"type", "result"},
                               {"agent", id},
                               {"request", it->second.request},
                               {"result", message},
                               {"raw", raw}});
    pending_.erase(it);
    return false;  // the console shows it too
  }
  if (type != "shell_output" && type != "shell_closed" && type != "shell_error") return false;
  const std::string sid = wire::getString(message, "sessionId");
  const auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second.agent != id) return false;
  if (type == "shell_output") {
    const json& data = memberOf(message, "data");
    if (!data.is_string()) return true;
    it->second.unacked += data.get_ref<const std::string&>().size();
    sendTo(it->second.client, {{"type", "shell_output"}, {"session", sid}, {"data", data}});
    return true;
  }
  const std::string why = type == "shell_error"
                              ? "cannot start: " + wire::getString(message, "error")
                              : "the shell ended";
  endSession(sid, why, false);
  backend_.printer.line(fmt::format("[{}] web: terminal {}: {}", agent.label(), sid, why));
  return true;
}

bool WebConsole::anyClientBehind(size_t bytes) const {
  std::map<int, size_t> behind;
  for (const auto& [sid, s] : sessions_) behind[s.client] += s.unacked;
  return std::any_of(behind.begin(), behind.end(),
                     [bytes](const auto& entry) { return entry.second > bytes; });
}

bool WebConsole::holdReads() {
  if (anyClientBehind(held_ ? kResumeBytes : kHoldBytes)) return held_ = true;
  return false;
}

void WebConsole::maybeResume() {
  if (!held_ || anyClientBehind(kResumeBytes)) return;
  held_ = false;
  backend_.hub.resumeReads();
}

void WebConsole::agentLogLine(const std::string& line) {
  logLines_.push_back(line);
  while (logLines_.size() > kMaxLogLines) logLines_.pop_front();
  broadcast({{"type", "log"}, {"line", line}});
  auto [key, source] = hashrateSourceOf(line);
  if (!key.empty()) {
    sources_[key] = std::move(source);
    broadcast({{"type", "sources"}, {"sources", sources_}});
  }
}

}  // namespace kolv::devbackend::web
