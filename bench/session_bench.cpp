// The agent over a real WebSocket session on 127.0.0.1, against an in-process server:
//  - command dispatch and result: one command frame out, its command_result back, through the
//    session loop's reader, decoding, routing, the command task and the result write, with a
//    runner that answers at once so no child's time is in the figure (the round trip also holds
//    the server's own work and two thread hops on its side, so it bounds the agent's share);
//  - the resident memory of the real Release kolv-agent process after a few metrics ticks on this
//    host (KOLV_BENCH_AGENT_TICKS, default 3), beside a bare idle Asio + OpenSSL client connected
//    to the same server.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/session.h"
#include "bench_support.h"
#include "support/scripted_runner.h"
#include "support/ws_test_server.h"
#include "wire/json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace agent = kolv::agent;
namespace bench = kolv::bench;
namespace wire = kolv::wire;

// The session loop on a thread of its own until the end of the scope.
class SessionThread {
 public:
  SessionThread(const agent::Config& settings, const kolv::executil::Host& host)
      : settings_(settings),
        thread_([this, &host] { agent::runSessionLoop(settings_, stop_.get_token(), host); }) {}
  ~SessionThread() {
    stop_.request_stop();
    thread_.join();
  }

 private:
  agent::Config settings_;
  std::stop_source stop_;
  std::thread thread_;
};

// The next message of the given "type", or nullopt after the timeout.
std::optional<wire::json> nextOfType(kolv::testing::WsTestServer& server, const std::string& type,
                                     std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto m = server.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    std::string err;
    auto msg = wire::decode(m->data, &err);
    if (msg && msg->is_object() && wire::getString(*msg, "type") == type) return msg;
  }
  return std::nullopt;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  bench::silenceLog();
  // Every tool run succeeds at once with a short output; the runner outlives the detached command
  // tasks.
  static kolv::testing::ScriptedRunner runner;
  static const bool answersAll = [] {
    runner.recordCalls(false).otherwise([](const kolv::testing::RunCall&) {
      return kolv::executil::RunResult{"ok\n", kolv::executil::ErrorKind::kNone, ""};
    });
    return true;
  }();
  (void)answersAll;
  static const kolv::executil::Host host{&runner, ""};
  kolv::testing::WsTestServer server;
  agent::Config settings;
  settings.ws = server.url();
  settings.token = "bench-token";
  settings.machine = "bench-rig";
  settings.interval = std::chrono::hours(1);
  SessionThread session(settings, host);
  if (!nextOfType(server, "heartbeat")) {
    state.SkipWithError("no heartbeat from the session");
    return;
  }
  long n = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(++n);
    server.sendText(R"({"type":"command","id":")" + id +
                    R"(","command":"execute_command","params":{"cmd":"echo ok"}})");
    const auto res = nextOfType(server, "command_result");
    if (!res || wire::getString(*res, "id") != id) {
      state.SkipWithError("command unanswered");
      return;
    }
  }
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Starts a program with its output on /dev/null (or its standard output on a pipe) and HOME set
// to home; kills and reaps it at the end of the scope.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& home, int* stdoutPipe = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
    env.push_back("HOME=" + home);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int out[2] = {-1, -1};
    if (stdoutPipe && ::pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) ::close(out[1]);
    if (stdoutPipe) *stdoutPipe = out[0];
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  long kib(std::string_view field) const { return bench::statusKiB(std::to_string(pid_), field); }

 private:
  pid_t pid_ = -1;
};

int agentTicks() {
  const char* n = std::getenv("KOLV_BENCH_AGENT_TICKS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

void BM_AgentMemory(benchmark::State& state) {
  for (auto _ : state) {
    kolv::testing::TempDir home;
    kolv::testing::WsTestServer server;
    Child agentProcess({KOLV_AGENT_BIN, "-ws", server.url(), "-token", "bench-token", "-machine",
                        "bench-rig", "-interval", "1"},
                       home.path());
    const int ticks = agentTicks();
    for (int i = 0; i < ticks; ++i) {
      if (!nextOfType(server, "metrics", 60s)) {
        state.SkipWithError("the agent sent no metrics report");
        return;
      }
    }
    state.counters["ticks"] = ticks;
    state.counters["agent_rss_kb"] = static_cast<double>(agentProcess.kib("VmRSS"));
    state.counters["agent_peak_rss_kb"] = static_cast<double>(agentProcess.kib("VmHWM"));

    // The comparison: connected and idle, its one byte on standard output says so.
    int ready = -1;
    Child idle({KOLV_IDLE_CLIENT_BIN, "127.0.0.1", std::to_string(server.port())}, home.path(),
               &ready);
    pollfd p{ready, POLLIN, 0};
    char byte = 0;
    const bool connected = ::poll(&p, 1, 10000) == 1 && ::read(ready, &byte, 1) == 1;
    if (ready >= 0) ::close(ready);
    if (!connected) {
      state.SkipWithError("the idle client did not connect");
      return;
    }
    state.counters["idle_client_rss_kb"] = static_cast<double>(idle.kib("VmRSS"));
  }
}
BENCHMARK(BM_AgentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
