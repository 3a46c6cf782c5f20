#pragma once

// The web console's side of the backend: what the browsers see of the connected agents (the rig
// list, each rig's last report and the last 30 minutes of its GPU figures), the commands and
// terminals they send through to an agent, and the agent log lines the backend surfaces. Runs on
// the I/O thread only.
//
// Browser to backend (one JSON object per text frame):
//   {"type":"watch","agent":ID}                       the rig's report history comes back
//   {"type":"command","agent":ID,"request":N,"command":NAME,"params":{...}}
//                                                     execute_command, service_control, get_logs
//   {"type":"shell_open","agent":ID,"request":N,"cols":C,"rows":R}
//   {"type":"shell_input","session":S,"data":BASE64}  also shell_resize (cols, rows), shell_close
//   {"type":"ack","session":S,"bytes":N}              terminal output the page has drawn
// Backend to browser: "welcome", "agents", "report", "history", "result", "shell_opened",
// "shell_output", "shell_closed", "error", "log", "sources" (see web_console.cpp).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_hub.h"
#include "wire/json.h"

namespace kolv::devbackend {
struct Backend;
}

namespace kolv::devbackend::web {

class WebClient;

class WebConsole : public AgentWatcher {
 public:
  // Terminal output sent to a browser and not yet drawn: past kHoldBytes the agents' frames wait
  // in the agents (and the terminal's output in its programs) until the page catches up to
  // kResumeBytes.
  static constexpr size_t kHoldBytes = 1024 * 1024;
  static constexpr size_t kResumeBytes = 256 * 1024;
  static constexpr auto kHistory = std::chrono::minutes(30);

  explicit WebConsole(Backend& backend);
  ~WebConsole() override;

  void clientJoined(const std::shared_ptr<WebClient>& client);
  void clientLeft(const WebClient& client);
  void clientMessage(WebClient& client, std::string_view text);

  // A line of the agent's log worth showing (hashrate sources, watchdog decisions).
  void agentLogLine(const std::string& line);
  // Whether the page says the agent log is followed.
  void setAgentLogFollowed(bool followed) { agentLogFollowed_ = followed; }

  // AgentWatcher
  void agentConnected(const std::shared_ptr<Agent>& agent) override;
  void agentDisconnected(const Agent& agent) override;
  bool agentMessage(Agent& agent, const wire::json& message, const std::string& raw) override;
  // True while some browser is too far behind on terminal output.
  bool holdReads() override;

 private:
  struct Rig {
    std::string version;
    int64_t lastReportMs = 0;
    int64_t lastHeartbeatMs = 0;
    wire::json lastPayload;
    std::deque<wire::json> history;  // {"t":ms,"gpu":[{"tempC","powerW","hashrate"}...]}
  };
  struct Session {
    int client = 0;
    int agent = 0;
    size_t unacked = 0;  // bytes of output data sent and not yet acknowledged
  };
  struct Pending {
    int client = 0;
    int agent = 0;
    wire::json request;
  };

  WebClient* client(int id) const;
  void sendTo(int client, const wire::json& message);
  void broadcast(const wire::json& message);
  wire::json agentList() const;
  void sendHistory(WebClient& client, int agent);
  void runCommand(WebClient& client, const wire::json& msg);
  void openShell(WebClient& client, const wire::json& msg);
  void forwardShell(WebClient& client, const wire::json& msg, const std::string& type);
  void endSession(const std::string& id, const std::string& why, bool tellAgent);
  // Whether some browser has more than `bytes` of terminal output sent and not yet drawn.
  bool anyClientBehind(size_t bytes) const;
  void maybeResume();

  Backend& backend_;
  std::map<int, std::shared_ptr<WebClient>> clients_;
  std::map<int, Rig> rigs_;                     // by agent id
  std::map<std::string, Session> sessions_;     // by session id
  std::map<std::string, Pending> pending_;      // command id -> who asked
  std::deque<std::string> logLines_;            // the last surfaced agent log lines
  std::map<std::string, std::string> sources_;  // "0" or "cpu" -> hashrate source
  bool agentLogFollowed_ = false;
  bool held_ = false;
  unsigned long nextSession_ = 0;
};

// The hashrate source a surfaced agent log line announces: {"0", "api lolminer 127.0.0.1:4444"}
// for "... INFO: hashrate source: gpu 0 = api lolminer 127.0.0.1:4444"; empty key when the line
// announces none.
std::pair<std::string, std::string> hashrateSourceOf(std::string_view line);

}  // namespace kolv::devbackend::web
