#pragma once

// The connected agents. Commands go to the selected agent, or to the newest connection when
// none is selected. Every frame an agent sends is recorded and shown as readable lines here.
// Used on the I/O thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/json.h"

namespace kolv::devbackend {

class Agent;
class Printer;
class Recorder;
class ResultBook;

// Sees the agents come and go and every JSON object they send (the web console).
class AgentWatcher {
 public:
  virtual ~AgentWatcher() = default;
  virtual void agentConnected(const std::shared_ptr<Agent>& agent) = 0;
  virtual void agentDisconnected(const Agent& agent) = 0;
  // Called after the message is recorded, with the frame's text as it came; true keeps it off
  // the console (the frames of a terminal the watcher opened).
  virtual bool agentMessage(Agent& agent, const wire::json& message, const std::string& raw) = 0;
  // Asked after each frame an agent sends: true leaves that agent's next frame unread until
  // AgentHub::resumeReads() (a reader that cannot keep up).
  virtual bool holdReads() = 0;
};

class AgentHub {
 public:
  AgentHub(Printer& printer, Recorder& recorder, ResultBook& results);

  // The id for the next connection: 1, 2, ...
  int nextId() { return ++lastId_; }

  // Events from the sessions.
  void connected(const std::shared_ptr<Agent>& agent);
  void disconnected(const Agent& agent, const std::string& why);
  void received(Agent& agent, bool binary, std::string data);
  void pinged(const Agent& agent, const std::string& payload);
  void closeReceived(const Agent& agent, uint16_t code, const std::string& reason);

  // The agent commands go to: the given id, else the selected agent, else the newest one.
  std::shared_ptr<Agent> target(std::optional<int> id = std::nullopt) const;
  // Selects an agent by id (0 selects none: the newest); false when there is no such agent.
  bool select(int id);
  int selected() const { return selected_; }
  const std::vector<std::shared_ptr<Agent>>& agents() const { return agents_; }

  // Drops every connection (shutting down).
  void dropAll();

  // Sees every JSON object an agent sends, after it is recorded; true keeps it off the console
  // (an attached terminal takes its session's frames).
  std::function<bool(const Agent&, const wire::json&)> tap;
  // Sees the agents and their messages before the console does (may stay null).
  AgentWatcher* watcher = nullptr;
  // Whether the watcher asks to leave the next frame of the agent that sent one unread.
  bool holdReads() const { return watcher && watcher->holdReads(); }
  // Reads again on every agent whose reads were held.
  void resumeReads();

 private:
  void show(const Agent& agent, const std::vector<std::string>& lines);

  Printer& printer_;
  Recorder& recorder_;
  ResultBook& results_;
  std::vector<std::shared_ptr<Agent>> agents_;  // oldest first
  int lastId_ = 0;
  int selected_ = 0;
};

}  // namespace kolv::devbackend
