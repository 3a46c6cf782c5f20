#include "agent_hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent.h"
#include "printer.h"
#include "recorder.h"
#include "result_book.h"
#include "summary.h"
#include "util/text.h"
#include "wire/json.h"

namespace kolv::devbackend {
namespace {

constexpr size_t kPreviewLength = 120;

std::string preview(const std::string& data) {
  std::string shown = data.substr(0, kPreviewLength);
  return util::quote(shown) + (data.size() > kPreviewLength ? "…" : "");
}

}  // namespace

AgentHub::AgentHub(Printer& printer, Recorder& recorder, ResultBook& results)
    : printer_(printer), recorder_(recorder), results_(results) {}

void AgentHub::show(const Agent& agent, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  const std::string tag = fmt::format("[{}] ", agent.label());
  for (const auto& l : lines) out.push_back(tag + l);
  printer_.block(out);
}

void AgentHub::connected(const std::shared_ptr<Agent>& agent) {
  agents_.push_back(agent);
  recorder_.record({{"kind", "connect"}, {"agent", agent->id()}, {"remote", agent->remote()}});
  show(*agent, {"connected from " + agent->remote()});
  if (watcher) watcher->agentConnected(agent);
}

void AgentHub::disconnected(const Agent& agent, const std::string& why) {
  recorder_.record({{"kind", "disconnect"}, {"agent", agent.id()}, {"why", why}});
  show(agent, {"disconnected: " + why});
  std::erase_if(agents_, [&](const auto& a) { return a.get() == &agent; });
  if (selected_ == agent.id()) selected_ = 0;
  if (watcher) watcher->agentDisconnected(agent);
}

void AgentHub::pinged(const Agent& agent, const std::string& payload) {
  recorder_.record({{"kind", "ping"}, {"agent", agent.id()}, {"data", payload}});
}

void AgentHub::closeReceived(const Agent& agent, uint16_t code, const std::string& reason) {
  recorder_.record({{"kind", "close"}, {"agent", agent.id()}, {"code", code}, {"reason", reason}});
}

void AgentHub::received(Agent& agent, bool binary, std::string data) {
  const auto message = wire::decode(data, nullptr);
  wire::json entry = {{"kind", binary ? "binary" : "text"}, {"agent", agent.id()}, {"raw", data}};
  entry["data"] = message ? *message : wire::json(data);
  recorder_.record(entry);

  if (!message || !message->is_object()) {
    show(agent, {fmt::format("{} frame that is not a JSON object: {}", binary ? "binary" : "text",
                             preview(data))});
    return;
  }
  const std::string type = wire::getString(*message, "type");
  if (type == "heartbeat") {
    const std::string machine = wire::getString(*message, "machine");
    if (!machine.empty()) agent.setMachine(machine);
  }
  if (watcher && watcher->agentMessage(agent, *message, data)) return;
  if (tap && tap(agent, *message)) return;
  if (type == "heartbeat") {
    show(agent, {summarizeHeartbeat(*message)});
  } else if (type == "metrics") {
    show(agent, summarizeMetrics(*message));
  } else if (type == "command_result") {
    show(agent, results_.show(*message));
  } else {
    show(agent, {fmt::format("{} ({} bytes)", type.empty() ? "message without a type" : type,
                             data.size())});
  }
}

std::shared_ptr<Agent> AgentHub::target(std::optional<int> id) const {
  const int wanted = id ? *id : selected_;
  if (wanted != 0) {
    for (const auto& a : agents_)
      if (a->id() == wanted) return a;
    return nullptr;
  }
  return agents_.empty() ? nullptr : agents_.back();
}

bool AgentHub::select(int id) {
  if (id != 0 && !target(id)) return false;
  selected_ = id;
  return true;
}

void AgentHub::resumeReads() {
  // A copy: a resumed read may complete at once and change the list.
  const auto all = agents_;
  for (const auto& a : all) a->resumeReads();
}

void AgentHub::dropAll() {
  const auto all = agents_;
  for (const auto& a : all) a->drop();
}

}  // namespace kolv::devbackend
