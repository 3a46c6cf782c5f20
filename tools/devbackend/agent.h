#pragma once

// One connected agent as the hub and the console see it. The WebSocket work lives in
// agent_session.cpp; this interface keeps Beast out of every other file.

#include <chrono>
#include <cstdint>
#include <string>

namespace kolv::devbackend {

class Agent {
 public:
  virtual ~Agent() = default;

  // Queues a text frame (or a binary one) to the agent.
  virtual void send(std::string frame, bool binary = false) = 0;
  // Queues a close frame with the given status code, after the frames already queued.
  virtual void close(uint16_t code) = 0;
  // Closes the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;
  // Reads the next frame again after the hub held the reads (see AgentHub::holdReads).
  virtual void resumeReads() = 0;

  int id() const { return id_; }
  const std::string& remote() const { return remote_; }
  const std::string& machine() const { return machine_; }
  void setMachine(std::string machine) { machine_ = std::move(machine); }
  std::chrono::system_clock::time_point connectedAt() const { return connectedAt_; }
  // "#1 rig-01" (or "#1" before the first heartbeat named the machine).
  std::string label() const;

 protected:
  Agent(int id, std::string remote)
      : id_(id), remote_(std::move(remote)), connectedAt_(std::chrono::system_clock::now()) {}

 private:
  const int id_;
  const std::string remote_;
  std::string machine_;
  const std::chrono::system_clock::time_point connectedAt_;
};

}  // namespace kolv::devbackend
