// The cost of executil::Run beside a bare posix_spawn + waitpid of the same program: what the
// pipes, the descriptor and signal hygiene and the deadline wait add to every tool the agent runs,
// and the answer time of a command that leaves a background program holding its output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "executil/run.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kolv::executil::Run;

// CPU seconds used so far by this process and its reaped children: the whole cost of a run,
// including what the spawned program and the spawn set-up in the child spend.
double cpuWithChildren() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Reports the whole CPU cost per iteration as the counter "total_cpu" (seconds, shown scaled).
class TotalCpu {
 public:
  explicit TotalCpu(benchmark::State& state) : state_(state), start_(cpuWithChildren()) {}
  ~TotalCpu() {
    state_.counters["total_cpu"] =
        benchmark::Counter(cpuWithChildren() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  double start_;
};

void runOnce(benchmark::State& state, const std::string& name,
             const std::vector<std::string>& args) {
  TotalCpu cpu(state);
  for (auto _ : state) {
    const auto r = Run({}, 10s, name, args);
    if (!r.ok()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.output.data());
  }
}

std::vector<char*> argvOf(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads both pipes to their end.
void drainBoth(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[4096];
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      if (::read(f.fd, buf, sizeof buf) <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
}

// posix_spawnp with no file actions or attributes, then waitpid: the floor any runner pays.
// With capture, both streams also go through pipes drained with poll(): the floor of any runner
// that keeps standard output and standard error apart.
void bareSpawn(benchmark::State& state, const std::string& name,
               const std::vector<std::string>& args, bool capture) {
  auto argv = argvOf(name, args);
  TotalCpu cpu(state);
  for (auto _ : state) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (capture) {
      if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe2 failed");
        return;
      }
      ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, name.c_str(), capture ? &actions : nullptr, nullptr,
                                  argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(out[1]);
      ::close(err[1]);
      if (rc == 0) drainBoth(out[0], err[0]);
    }
    if (rc != 0) {
      state.SkipWithError("posix_spawnp failed");
      return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("program failed");
      return;
    }
  }
}

void BM_Run_BinTrue(benchmark::State& state) {
  runOnce(state, "/bin/true", {});
}
void BM_BareSpawn_BinTrue(benchmark::State& state) {
  bareSpawn(state, "/bin/true", {}, false);
}
void BM_BareSpawnPipes_BinTrue(benchmark::State& state) {
  bareSpawn(state, "/bin/true", {}, true);
}
void BM_Run_BashCTrue(benchmark::State& state) {
  runOnce(state, "bash", {"-c", "true"});
}
void BM_BareSpawn_BashCTrue(benchmark::State& state) {
  bareSpawn(state, "bash", {"-c", "true"}, false);
}
void BM_BareSpawnPipes_BashCTrue(benchmark::State& state) {
  bareSpawn(state, "bash", {"-c", "true"}, true);
}

// A command that leaves a program running in the background with the command's output as its own:
// the answer waits for the command, then a short grace for its streams, not for the background
// program. Each background sleep ends by itself a second later.
void BM_Run_BackgroundHolder(benchmark::State& state) {
  for (auto _ : state) {
    const auto r = Run({}, 10s, "bash", {"-c", "sleep 1 & echo started"});
    if (!r.ok()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.output.data());
  }
}

}  // namespace

BENCHMARK(BM_Run_BackgroundHolder)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run_BinTrue)->UseRealTime();
BENCHMARK(BM_BareSpawn_BinTrue)->UseRealTime();
BENCHMARK(BM_BareSpawnPipes_BinTrue)->UseRealTime();
BENCHMARK(BM_Run_BashCTrue)->UseRealTime();
BENCHMARK(BM_BareSpawn_BashCTrue)->UseRealTime();
BENCHMARK(BM_BareSpawnPipes_BashCTrue)->UseRealTime();
