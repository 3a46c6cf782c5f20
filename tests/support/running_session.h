#pragma once

// The agent's real session loop on a thread of its own, stopped (as by a signal) when the test
// ends. Header-only: only the test programs that link the session loop include it.

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include "agent/config.h"
#include "agent/session.h"

namespace kolv::testing {

class RunningSession {
 public:
  explicit RunningSession(agent::Config s) : settings_(std::move(s)) {
    result_ = std::async(std::launch::async,
                         [this] { return agent::runSessionLoop(settings_, stop_.get_token()); });
  }
  ~RunningSession() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  // Stops the loop; its exit status, or -1 when it did not end within the time limit.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    stop_.request_stop();
    if (result_.wait_for(limit) != std::future_status::ready) return -1;
    return result_.get();
  }
  // True while the loop is still running.
  bool running() const {
    return result_.valid() &&
           result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

 private:
  agent::Config settings_;
  std::stop_source stop_;
  std::future<int> result_;
};

// Config for a loop against a test server: fixed token and machine, metrics far apart.
inline agent::Config sessionSettings(const std::string& url) {
  agent::Config s;
  s.ws = url;
  s.token = "tok-fault";
  s.machine = "rig-fault";
  s.interval = std::chrono::hours(1);
  return s;
}

}  // namespace kolv::testing
