// What a metrics tick costs the agent beside the tools it runs:
//  - one collection on this host with the real runner: wall time per tick, and the whole
//    process's own CPU time (every thread) beside that of its children (bash and the tools), from
//    getrusage;
//  - a soak of many whole ticks (collection, payload, envelope, frame write) against instant tool
//    answers for a two-GPU rig with a GPU miner journal: the peak resident memory after them,
//    which shows whether anything grows from tick to tick.
// Both run with HOME set to an empty folder, as the agent's service does not read root's login
// profile on a rig either.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "agent/metrics.h"
#include "agent/metrics_report.h"
#include "executil/runner.h"
#include "util/file.h"
#include "util/log.h"

namespace {

namespace agent = kolv::agent;
namespace executil = kolv::executil;
namespace wire = kolv::wire;

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

rusage usage(int who) {
  rusage r{};
  getrusage(who, &r);
  return r;
}

// An empty HOME for the login shells, and the agent's log lines kept off the report.
struct Quiet {
  Quiet() {
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    kolv::util::setLogSink([](std::string_view) {});
  }
  ~Quiet() {
    kolv::util::setLogSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("kolv-metrics-bench-" + std::to_string(getpid()));
};

void BM_CollectOnThisHost(benchmark::State& state) {
  Quiet quiet;
  const rusage self0 = usage(RUSAGE_SELF);
  const rusage kids0 = usage(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto snapshot = agent::collectMetrics(executil::realHost());
    auto payload = agent::buildMetricsPayload(snapshot);
    benchmark::DoNotOptimize(payload);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["self_cpu_ms"] = (cpuSeconds(usage(RUSAGE_SELF)) - cpuSeconds(self0)) * 1e3 / n;
  state.counters["children_cpu_ms"] =
      (cpuSeconds(usage(RUSAGE_CHILDREN)) - cpuSeconds(kids0)) * 1e3 / n;
}
BENCHMARK(BM_CollectOnThisHost)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers `bash -lc S` at once: the nvidia-smi queries from the GPU fixtures, an active
// alpha-miner unit with its journal, and a failed run for everything else.
class InstantRunner : public executil::Runner {
 public:
  InstantRunner() {
    // The test fixtures, found beside this source file.
    const std::string fixtures =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";
    const std::string gpu = fixtures + "/gpu/";
    const auto file = [](const std::string& path) {
      return kolv::util::readFile(path).value_or("");
    };
    answers_ = {
        {"LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader",
         file(gpu + "query-name.txt")},
        {"LC_ALL=C nvidia-smi "
         "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed "
         "--format=csv,noheader,nounits",
         file(gpu + "query-stats.txt")},
        {"nvidia-smi --query-gpu=driver_version --format=csv,noheader",
         file(gpu + "query-driver.txt")},
        {"systemctl is-active -- 'alpha-miner'.service 2>/dev/null", "active\n"},
        {"journalctl -u 'alpha-miner'.service -n 400 --no-pager 2>/dev/null",
         file(fixtures + "/miner/journal-gpu-miner-status.txt")},
    };
  }
  executil::RunResult run(const executil::Deadline&, std::chrono::nanoseconds, const std::string&,
                          const std::vector<std::string>& args) override {
    if (args.size() == 2) {
      if (const auto it = answers_.find(args[1]); it != answers_.end()) {
        return {it->second, executil::ErrorKind::kNone, ""};
      }
    }
    return {"", executil::ErrorKind::kProcess, "exit status 127"};
  }

 private:
  std::map<std::string, std::string> answers_;
};

// Takes every frame and keeps none, like a socket that always accepts.
class SinkConn : public wire::Conn {
 public:
  bool writeText(std::string_view frame, std::string*) override {
    bytes_ += frame.size();
    return true;
  }
  size_t bytes_ = 0;
};

void BM_TickSoak(benchmark::State& state) {
  Quiet quiet;
  InstantRunner runner;
  const executil::Host host{&runner, ""};
  auto conn = std::make_shared<SinkConn>();
  const wire::Link link{conn, std::make_shared<std::mutex>()};
  agent::Settings settings;
  settings.machine = "bench-rig";
  settings.token = "bench-token";

  benchmark::DoNotOptimize(agent::runMetricsTick(link, settings, host));
  const long rssAfterOne = usage(RUSAGE_SELF).ru_maxrss;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      if (!agent::runMetricsTick(link, settings, host)) state.SkipWithError("frame write failed");
    }
  }
  state.counters["maxrss_kb_after_1_tick"] = static_cast<double>(rssAfterOne);
  state.counters["maxrss_kb_after_ticks"] = static_cast<double>(usage(RUSAGE_SELF).ru_maxrss);
  state.counters["frame_bytes"] =
      static_cast<double>(conn->bytes_) / (100.0 * static_cast<double>(state.iterations()) + 1);
}
BENCHMARK(BM_TickSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
