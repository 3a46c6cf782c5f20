#pragma once

// What the agent tells its service manager: readiness, a status line kept current, the watchdog
// ping while every long-lived task makes progress, and that it is stopping. Without a service
// manager (run by hand, in tests) it only keeps the liveness record and sends nothing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/liveness.h"
#include "agent/service_status.h"

namespace kolv::agent {

// How long each task may take between signs of progress; past that it counts as stuck.
struct LivenessBounds {
  using Duration = Liveness::Clock::duration;
  Duration tick = std::chrono::seconds(15);  // a metrics tick's own deadline
  Duration ping = std::chrono::seconds(5);   // a ping's write deadline
  // One data frame's write. The connection has no write deadline of its own: a peer that stops
  // reading blocks the writer for good, and a minute is far beyond any frame on a working link.
  Duration write = std::chrono::seconds(60);
  // One dial. It has no time limit of its own either; the kernel gives up an unanswered TCP
  // connect after about 130 s, so a dial past this hangs in a handshake that will never end.
  Duration dial = std::chrono::seconds(150);
  // Slack for a loaded rig: scheduling delays, slow tools before their deadlines fire.
  Duration margin = std::chrono::seconds(15);
};

class ServiceMonitor {
 public:
  using Clock = Liveness::Clock;
  struct Options {
    // Sends one notification ("READY=1", "STATUS=..."); empty when no service manager listens.
    std::function<void(const std::string&)> send;
    // The period the service manager gave its watchdog; zero when it has none.
    Clock::duration watchdog{0};
    LivenessBounds bounds;
    std::function<size_t()> terminals;  // the open remote terminals
    // How often the status line is refreshed for changes nothing reports (terminals).
    Clock::duration statusRefresh = std::chrono::seconds(5);
  };

  // Inert: no service manager.
  ServiceMonitor();
  // Starts the task that pings the watchdog and refreshes the status when opt.send is set.
  explicit ServiceMonitor(Options opt);
  // Ends that task.
  ~ServiceMonitor();
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  // The session loop runs: READY=1 (once) with the first status.
  void started(const std::string& wsAddr, bool anonymous);
  void dialling();
  void dialFailed(const std::string& err, Clock::duration backoff);
  // Connected, with metrics every interval (at least a second).
  void connected(std::chrono::seconds interval);
  // The session waits for its next event until wake.
  void waitingUntil(Clock::time_point wake);
  void tickStarted();
  void reportSent();
  // The session ended for `why`; the next dial follows after wait.
  void sessionEnded(const std::string& why, Clock::duration wait);
  // What the watchdog counts down (empty: nothing). Safe from any thread.
  void watchdogState(const std::string& text);
  // A signal started the exit: STOPPING=1. Safe from any thread.
  void stopping();

  Liveness& liveness() { return liveness_; }

 private:
  void publish(std::unique_lock<std::mutex>& lock);
  void superviseLoop();
  void pingWatchdog();

  Options opt_;
  Liveness liveness_;
  std::chrono::seconds interval_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  bool ready_ = false;
  bool stuckReported_ = false;
  ServiceState state_;
  std::string shown_;  // the last status sent
  std::thread supervisor_;
};

// Under systemd (NOTIFY_SOCKET set): a monitor that speaks sd_notify, with the watchdog period
// systemd passed in WATCHDOG_USEC. Otherwise an inert one. Reads the watchdog variables and removes
// them from the environment, so call it in main before any thread starts.
std::unique_ptr<ServiceMonitor> monitorFromEnvironment(std::function<size_t()> terminals);

}  // namespace kolv::agent
