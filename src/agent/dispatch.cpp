#include "agent/dispatch.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/report_board.h"
#include "util/guarded.h"
#include "util/log.h"

namespace kolv::agent {
namespace {

struct Entry {
  std::string_view name;
  Handler handler;
};

// The commands started and not yet answered, so a stopping agent can let them answer first.
struct UnderWay {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
};

UnderWay& underWay() {
  static UnderWay* u = new UnderWay();  // detached command tasks may end after main returns
  return *u;
}

void commandEnded() {
  auto& u = underWay();
  {
    std::lock_guard lock(u.mu);
    --u.count;
  }
  u.cv.notify_all();
}

constexpr Entry kTable[] = {
    {"execute_command", handleExecuteCommand},
    {"service_control", handleServiceControl},
    {"get_logs", handleGetLogs},
    {"apply_overclock", handleApplyOverclock},
    {"update_agent", handleUpdateAgent},
};

// The one shape of "command_result", for a handler's answer and for a command that never ran.
wire::json commandResult(const std::string& id, int64_t durationMs, HandlerResult out) {
  wire::json res = wire::json::object();
  res["type"] = "command_result";
  res["id"] = id;
  res["duration"] = durationMs;
  res["success"] = !out.error;
  res["exitCode"] = out.error ? 1 : 0;
  if (out.error) {
    res["stderr"] = std::move(*out.error);
  } else if (out.result.is_object()) {
    for (auto& [key, value] : out.result.items()) res[key] = std::move(value);
  }
  return res;
}

}  // namespace

Handler findHandler(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return e.handler;
  return nullptr;
}

Command readCommand(wire::json msg) {
  Command cmd;
  cmd.id = wire::getString(msg, "id");
  cmd.name = wire::getString(msg, "command");
  if (msg.is_object()) {
    if (const auto p = msg.find("params"); p != msg.end() && p->is_object())
      cmd.params = std::move(*p);
  }
  return cmd;
}

wire::json runCommand(const Command& cmd, const executil::Host& host) {
  const auto start = std::chrono::steady_clock::now();
  HandlerResult out;
  if (const Handler h = findHandler(cmd.name)) {
    // A handler that throws is a bug; the backend still gets its one answer.
    try {
      out = h(cmd.params, host);
    } catch (const std::exception& e) {
      out = HandlerResult::fail(std::string("internal error: ") + e.what());
    } catch (...) {
      out = HandlerResult::fail("internal error");
    }
  } else {
    out = HandlerResult::fail("unknown command type: " + cmd.name);
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return commandResult(cmd.id, ms, std::move(out));
}

void handleCommand(const wire::Link& link, const Command& cmd, const executil::Host& host) {
  const executil::RunsOutliveAgent commandRuns;
  util::logEscapes("command task", [&] {
    wire::writeJSON(link, runCommand(cmd, host));
    reportBoard().commandAnswered();
  });
}

void startCommand(const wire::Link& link, Command cmd, const executil::Host& host) {
  // Kept for the answer should no task start: the task takes the command itself.
  const std::string id = cmd.id;
  {
    std::lock_guard lock(underWay().mu);
    ++underWay().count;
  }
  try {
    std::thread([link, cmd = std::move(cmd), &host] {
      handleCommand(link, cmd, host);
      commandEnded();
    }).detach();
  } catch (const std::exception& e) {
    commandEnded();
    // No task could be started (the system is out of threads): the backend still gets an answer.
    try {
      util::logf("ERROR: cannot start command task: {}", e.what());
      wire::writeJSON(
          link,
          commandResult(
              id, 0, HandlerResult::fail(std::string("cannot start command task: ") + e.what())));
    } catch (...) {
    }
  }
}

size_t commandsUnderWay() {
  std::lock_guard lock(underWay().mu);
  return underWay().count;
}

bool waitForCommands(std::chrono::steady_clock::time_point deadline) {
  auto& u = underWay();
  std::unique_lock lock(u.mu);
  return u.cv.wait_until(lock, deadline, [&] { return u.count == 0; });
}

}  // namespace kolv::agent
