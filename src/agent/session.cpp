#include "agent/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/dispatch.h"
#include "agent/envelope.h"
#include "agent/metrics.h"
#include "agent/register.h"
#include "agent/report_board.h"
#include "agent/signals.h"
#include "agent/ticker.h"
#include "executil/script_memo.h"
#include "shell/shell.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/text.h"
#include "wire/url.h"
#include "wire/ws_client.h"

namespace kolv::agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 1s;
constexpr auto kMaxBackoff = 30s;
constexpr auto kReconnectWait = 1s;
constexpr auto kBackoffAfterSession = 2s;
constexpr auto kPingPeriod = 20s;
constexpr auto kPingWriteDeadline = 5s;
// On a signal: how long to wait for the reader after the close frame, and the most the close frame
// itself may take (a stalled connection must not keep the program from ending).
constexpr auto kCloseWait = 1s;
// On a signal: how long commands under way get to answer while the connection still stands (an
// upgrade of the agent's own package restarts the agent before dpkg and apt have ended). Within the
// unit's stop timeout, with room for the close.
constexpr auto kCommandGrace = 10s;
constexpr uint16_t kNormalClosure = 1000;

// The main task's wake-up point for one connection: the reader raises done here.
struct Wake {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;

  void raiseDone() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// Sleeps for d; true when a stop was requested first.
bool sleepOrStop(Clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, Clock::now() + d, [] { return false; });
  return stop.stop_requested();
}

// Where a decoded inbound message goes.
struct Inbound {
  const wire::Link& link;
  const Config& settings;
  const executil::Host& host;
};

// Decodes one inbound frame and routes it by its type: terminal messages to the shell, commands to
// a task of their own.
void route(const Inbound& in, const std::string& raw) {
  std::string err;
  auto msg = wire::decode(raw, &err);
  if (!msg) {
    util::logf("Failed to parse command message: {}", err);
    return;
  }
  if (msg->is_null()) *msg = wire::json::object();
  if (!msg->is_object()) {
    util::logf("Failed to parse command message: json: cannot unmarshal {} into an object",
               msg->type_name());
    return;
  }
  // The shell names its four message types; every other type but "command" is ignored.
  const std::string type = wire::getString(*msg, "type");
  if (const auto kind = shell::messageKind(type)) {
    shell::deliver(in.link, in.settings.machine, *kind, *msg);
  } else if (type == "command") {
    startCommand(in.link, readCommand(std::move(*msg)), in.host);
  }
}

// The reader task of one connection: the only thread that reads from it.
void readLoop(std::shared_ptr<wire::WsClient> client, wire::Link link, const Config& s,
              const executil::Host& host, Wake& wake) {
  const Inbound in{link, s, host};
  std::string raw, err;
  while (client->read(&raw, &err)) {
    util::logEscapes("handling a message", [&] { route(in, raw); });
  }
  wake.raiseDone();
}

void sendHeartbeat(const wire::Link& link, const Config& s) {
  std::string err;
  if (auto text = makeEnvelope("heartbeat", s.machine, s.token).encode(&err)) {
    text->push_back('\n');
    wire::writeFrame(link, *text);  // a failure shows up in the reader or the next metrics send
  }
}

// Signal in a session: one close frame under the write mutex, then at most a second for the
// server's answer to end the reader.
void closeOnSignal(wire::WsClient& client, const wire::Link& link, Wake& wake) {
  const auto deadline = Clock::now() + kCloseWait;
  // A writer stuck on a stalled connection holds the mutex; give up the close frame rather than
  // the exit.
  std::unique_lock writeLock(*link.writeMu, std::defer_lock);
  while (!writeLock.try_lock() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (writeLock.owns_lock()) {
    std::string err;
    client.closeFrame(kNormalClosure, kCloseWait, &err);
    writeLock.unlock();
  }
  std::unique_lock lock(wake.mu);
  wake.cv.wait_until(lock, Clock::now() + kCloseWait, [&] { return wake.done; });
}

// Signal in a session: the commands under way answer first, for a while; what they still run
// then is left running.
void letCommandsAnswer() {
  const size_t n = commandsUnderWay();
  if (n == 0) return;
  util::logf("stopping: waiting up to {}s for {} command(s) under way to answer",
             std::chrono::duration_cast<std::chrono::seconds>(kCommandGrace).count(), n);
  if (!waitForCommands(Clock::now() + kCommandGrace))
    util::logf("stopping: {} command(s) still running are left running, unanswered",
               commandsUnderWay());
}

enum class SessionEnd { kReconnect, kInterrupted };

// One connected session: heartbeat, then pings, metrics ticks, the reader's end or a signal.
SessionEnd runSession(std::shared_ptr<wire::WsClient> client, const Config& s,
                      const executil::Host& host, const executil::Host& tickHost,
                      std::stop_token stop, ServiceMonitor& monitor, std::string* why) {
  *why = "connection lost";
  const wire::Link link{client, std::make_shared<std::mutex>()};
  Wake wake;
  std::thread reader;
  try {
    reader = std::thread(readLoop, client, link, std::cref(s), std::cref(host), std::ref(wake));
  } catch (const std::exception& e) {
    util::logf("ERROR: cannot start the reader: {}", e.what());
    client->shutdown();
    return SessionEnd::kReconnect;
  }
  sendHeartbeat(link, s);
  monitor.connected(s.interval);

  const auto start = Clock::now();
  Ticker ping(start, kPingPeriod);
  Ticker metrics(start, s.interval);
  SessionEnd end = SessionEnd::kReconnect;
  for (;;) {
    {
      const auto next = std::min(ping.next(), metrics.next());
      monitor.waitingUntil(next);
      std::unique_lock lock(wake.mu);
      wake.cv.wait_until(lock, stop, next, [&] { return wake.done; });
      if (stop.stop_requested()) {
        lock.unlock();
        letCommandsAnswer();
        closeOnSignal(*client, link, wake);
        end = SessionEnd::kInterrupted;
        break;
      }
      if (wake.done) {
        util::logf("connection closed by server");
        *why = "connection closed by server";
        break;
      }
    }
    const auto now = Clock::now();
    if (ping.take(now)) {
      std::string err;
      client->ping("ping", kPingWriteDeadline, &err);  // a dead connection ends the reader
    }
    if (metrics.take(now)) {
      monitor.tickStarted();
      if (!runMetricsTick(link, s, tickHost)) {
        *why = "sending metrics failed";
        break;
      }
      monitor.reportSent();
    }
  }
  // Close at once, without a closing handshake; this also ends the reader's pending read.
  client->shutdown();
  reader.join();
  return end;
}

}  // namespace

int runSessionLoop(const Config& s, std::stop_token stop, const executil::Host& host,
                   ServiceMonitor& monitor) {
  // The metrics ticks' memo (commands run without one): facts kept across ticks are read again
  // after each reconnect.
  executil::ScriptMemo memo;
  executil::Host tickHost = host;
  if (!tickHost.memo) tickHost.memo = &memo;
  // Runs on the thread that requests the stop (the signal thread), so the manager hears of the
  // exit at once, not after the close frame.
  const std::stop_callback onStop(stop, [&monitor] { monitor.stopping(); });
  bool started = false;
  auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
  for (;;) {
    std::string err;
    const auto url = wire::parseURL(s.ws, &err);
    if (!url) {
      util::logf("invalid ws url: {}", err);
      return 1;
    }
    if (stop.stop_requested()) return 0;
    if (!started) monitor.started(s.ws, s.token == kPlaceholderToken);
    started = true;
    util::logf("connecting to {} ...", url->redacted());
    monitor.dialling();
    auto client = wire::WsClient::dial(*url, stop, &err);
    if (!client) {
      if (stop.stop_requested()) return 0;
      util::logf("dial error: {}; retrying in {}", err, util::formatDuration(backoff));
      monitor.dialFailed(err, backoff);
      if (sleepOrStop(backoff, stop)) return 0;
      if (backoff < kMaxBackoff) backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    util::logf("connected");
    tickHost.memo->forgetKept();
    std::string why;
    reportBoard().connected();
    const SessionEnd end = runSession(std::move(client), s, host, tickHost, stop, monitor, &why);
    reportBoard().disconnected();
    if (end == SessionEnd::kInterrupted) return 0;
    util::logf("reconnecting in {} ...", util::formatDuration(kReconnectWait));
    monitor.sessionEnded(why, kReconnectWait);
    if (sleepOrStop(kReconnectWait, stop)) return 0;
    backoff = kBackoffAfterSession;
  }
}

int runSessionLoop(const Config& s, std::stop_token stop, const executil::Host& host) {
  ServiceMonitor inert;
  return runSessionLoop(s, stop, host, inert);
}

int runSessionLoop(const Config& s, std::stop_token stop) {
  return runSessionLoop(s, stop, executil::realHost());
}

int runSessionLoop(const Config& s) {
  return runSessionLoop(s, armInterrupt());
}

}  // namespace kolv::agent
