// What a metrics tick costs the agent beside the tools it runs:
//  - one collection on this host with the real runner: wall time per tick, and the whole
//    process's own CPU time (every thread) beside that of its children (bash and the tools), from
//    getrusage;
//  - a soak of many whole ticks (collection, payload, envelope, frame write) against instant tool
//    answers for a two-GPU HiveOS rig with a GPU miner journal: the resident memory after the
//    warm-up and after all of them, which shows whether anything grows from tick to tick
//    (KOLV_BENCH_TICKS sets the count, default 1000).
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
#include "bench_support.h"
#include "executil/runner.h"
#include "support/scripted_runner.h"
#include "util/file.h"
#include "util/log.h"

namespace {

namespace agent = kolv::agent;
namespace bench = kolv::bench;
namespace executil = kolv::executil;
namespace wire = kolv::wire;

void BM_CollectOnThisHost(benchmark::State& state) {
  bench::useEmptyHome();
  bench::silenceLog();
  const double self0 = bench::cpuSeconds(RUSAGE_SELF);
  const double kids0 = bench::cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto snapshot = agent::collectMetrics(executil::realHost());
    auto payload = agent::buildMetricsPayload(snapshot);
    benchmark::DoNotOptimize(payload);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["self_cpu_ms"] = (bench::cpuSeconds(RUSAGE_SELF) - self0) * 1e3 / n;
  state.counters["children_cpu_ms"] = (bench::cpuSeconds(RUSAGE_CHILDREN) - kids0) * 1e3 / n;
}
BENCHMARK(BM_CollectOnThisHost)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Instant answers for a two-GPU HiveOS rig: its top's CPU figure (so no /proc/stat sampling pause
// sets the pace), the nvidia-smi queries from the GPU fixtures, an active alpha-miner unit with
// its journal, and a failed run for everything else.
std::map<std::string, std::string> twoGpuRig() {
  // The test fixtures, found beside this source file.
  const std::string fixtures =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures";
  const std::string gpu = fixtures + "/gpu/";
  const auto file = [](const std::string& path) { return kolv::util::readFile(path).value_or(""); };
  return {
      {"\nif [ -f /etc/hive-release ]; then echo yes; \nelif grep -qi hive /etc/os-release "
       "2>/dev/null; then echo yes; \nelse echo no; fi",
       "yes\n"},
      {R"(top -bn1 | grep 'Cpu(s)' | sed 's/.*, *\([0-9.]*\)%* id.*/\1/' | awk '{print 100 - $1}')",
       "12.5\n"},
      {"LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader", file(gpu + "query-name.txt")},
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

// Takes every frame and keeps none, like a socket that always accepts.
class SinkConn : public wire::Conn {
 public:
  bool writeText(std::string_view frame, std::string*) override {
    bytes_ += frame.size();
    return true;
  }
  size_t bytes_ = 0;
};

int soakTicks() {
  const char* n = std::getenv("KOLV_BENCH_TICKS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

void BM_TickSoak(benchmark::State& state) {
  constexpr int kWarmUp = 10;
  bench::useEmptyHome();
  bench::silenceLog();
  kolv::testing::ScriptedRunner runner(twoGpuRig());
  runner.recordCalls(false);
  const executil::Host host{&runner, ""};
  auto conn = std::make_shared<SinkConn>();
  const wire::Link link{conn, std::make_shared<std::mutex>()};
  agent::Config settings;
  settings.machine = "bench-rig";
  settings.token = "bench-token";

  const int ticks = soakTicks();
  long rssWarm = 0;
  for (auto _ : state) {
    for (int i = 0; i < ticks; ++i) {
      if (i == kWarmUp) rssWarm = bench::statusKiB("self", "VmRSS");
      if (!agent::runMetricsTick(link, settings, host)) state.SkipWithError("frame write failed");
    }
  }
  const long rssEnd = bench::statusKiB("self", "VmRSS");
  state.counters["ticks"] = ticks;
  state.counters["rss_kb_warm"] = static_cast<double>(rssWarm);
  state.counters["rss_kb_end"] = static_cast<double>(rssEnd);
  state.counters["rss_kb_peak"] = static_cast<double>(bench::statusKiB("self", "VmHWM"));
  state.counters["frame_bytes"] = static_cast<double>(conn->bytes_) / ticks;
}
BENCHMARK(BM_TickSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
