// What one call of each CPU reader costs, split into the agent's own work and the tools it runs:
//  - the pure parsers alone;
//  - each reader against an in-memory runner that answers at once (its own work only: building
//    scripts, parsing, file reads);
//  - each reader on this host with the real runner (wall time includes bash, the tools and the
//    readers' sampling pauses; the CPU column is the agent's own thread only).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support.h"
#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "executil/run.h"
#include "support/scripted_runner.h"

namespace {

using namespace std::chrono_literals;
namespace bench = kolv::bench;
namespace collect = kolv::collect;
namespace executil = kolv::executil;

using kolv::testing::ScriptedRunner;
using Tree = kolv::testing::TempDir;

const collect::Pause kNoPause = [](std::chrono::nanoseconds, const executil::Deadline&) {};

const std::string kProcStat = "cat /proc/stat | grep '^cpu '";
const std::string kHiveOS =
    "\nif [ -f /etc/hive-release ]; then echo yes; \nelif grep -qi hive /etc/os-release "
    "2>/dev/null; then echo yes; \nelse echo no; fi";
const std::string kLscpu =
    "LC_ALL=C lscpu | awk -F: '/Model name/ {gsub(/^[ \\t]+/,\"\",$2); print $2; exit}'";
const std::string kRanking = "ps -eo pid=,ppid=,etimes=,comm:50=,%cpu=";

// ---- pure parsers ----

void BM_CleanupName(benchmark::State& state) {
  const std::string doubled =
      "AMD Ryzen 7 5800X 8-Core Processor AMD Ryzen 7 5800X 8-Core Processor";
  for (auto _ : state) benchmark::DoNotOptimize(collect::cleanupName(doubled));
}
BENCHMARK(BM_CleanupName);

void BM_ParseProcStatCPU(benchmark::State& state) {
  const std::string line = "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0";
  for (auto _ : state) benchmark::DoNotOptimize(collect::parseProcStatCPU(line));
}
BENCHMARK(BM_ParseProcStatCPU);

void BM_ParseTurbostatPkgWatt(benchmark::State& state) {
  const std::string out = "PkgWatt\n44.83\nPkgWatt\n46.12\n";
  for (auto _ : state) benchmark::DoNotOptimize(collect::parseTurbostatPkgWatt(out));
}
BENCHMARK(BM_ParseTurbostatPkgWatt);

// A rig's process table: 300 processes, the agent (pid 500) with a few tools below it.
void BM_RankProcesses(benchmark::State& state) {
  std::string table;
  for (int pid = 1; pid <= 300; ++pid) {
    const int parent = pid > 500 ? 500 : 1;
    table += std::to_string(pid) + " " + std::to_string(parent) + " " + std::to_string(pid * 10) +
             " worker" + std::to_string(pid % 40) + " " + std::to_string(pid % 7) + ".5\n";
  }
  table +=
      "500 1 900 kolv-agent 0.4\n501 500 0 bash 0.0\n502 501 0 ps 0.3\n2411 1 5025 xmrig "
      "191.9\n";
  for (auto _ : state) benchmark::DoNotOptimize(collect::rankProcesses(table, 500));
}
BENCHMARK(BM_RankProcesses);

// ---- readers, tool runs answered at once ----

void BM_OwnWork_CPUModel(benchmark::State& state) {
  ScriptedRunner runner({{kLscpu, "AMD Ryzen 7 5800X 8-Core Processor\n"}});
  runner.recordCalls(false);
  const executil::Host host{&runner, ""};
  for (auto _ : state) benchmark::DoNotOptimize(collect::CPUModel(host, std::nullopt));
}
BENCHMARK(BM_OwnWork_CPUModel);

void BM_OwnWork_CPULoad(benchmark::State& state) {
  ScriptedRunner runner(
      {{kHiveOS, "no\n"},
       {kProcStat, "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 0 0\n"}});
  runner.recordCalls(false);
  const executil::Host host{&runner, ""};
  for (auto _ : state) benchmark::DoNotOptimize(collect::cpuLoad(host, std::nullopt, kNoPause));
}
BENCHMARK(BM_OwnWork_CPULoad);

// The common rig: a k10temp hwmon device answers, no tool runs.
void BM_OwnWork_CPUTemp_Hwmon(benchmark::State& state) {
  Tree root;
  root.write("sys/class/hwmon/hwmon0/name", "nvme\n");
  root.write("sys/class/hwmon/hwmon1/name", "k10temp\n");
  root.write("sys/class/hwmon/hwmon1/temp1_input", "45500\n");
  ScriptedRunner runner;
  runner.recordCalls(false);
  const executil::Host host{&runner, root.path()};
  for (auto _ : state) benchmark::DoNotOptimize(collect::CPUTemp(host, std::nullopt));
}
BENCHMARK(BM_OwnWork_CPUTemp_Hwmon);

// Every source tried and missing: the most work the reader itself can do.
void BM_OwnWork_CPUPower_AllMissing(benchmark::State& state) {
  Tree root;
  ScriptedRunner runner;
  runner.recordCalls(false);
  const executil::Host host{&runner, root.path()};
  for (auto _ : state) benchmark::DoNotOptimize(collect::cpuPower(host, std::nullopt, kNoPause));
}
BENCHMARK(BM_OwnWork_CPUPower_AllMissing);

void BM_OwnWork_TopCPUProcess(benchmark::State& state) {
  ScriptedRunner runner({{kRanking, " 2411  1 xmrig                                       191.9\n"},
                         {"pid=$(ps -C 'xmrig' -o pid= 2>/dev/null | head -n1); if [ -z \"$pid\" "
                          "]; then pid=$(pgrep -f -- 'xmrig' 2>/dev/null | head -n1); fi; echo -n "
                          "\"$pid\"",
                          " 2411"},
                         {"ps -o etimes= -p 2411", "   5025\n"}});
  runner.recordCalls(false);
  const executil::Host host{&runner, ""};
  for (auto _ : state) benchmark::DoNotOptimize(collect::TopCPUProcess(host, std::nullopt));
}
BENCHMARK(BM_OwnWork_TopCPUProcess);

// ---- this host, real tools ----

executil::Deadline tickDeadline() {
  return executil::Clock::now() + 15s;
}

void BM_Real_BashLoginTrue(benchmark::State& state) {
  bench::useEmptyHome();
  for (auto _ : state) {
    benchmark::DoNotOptimize(executil::Run(tickDeadline(), 5s, "bash", {"-lc", "true"}));
  }
}
BENCHMARK(BM_Real_BashLoginTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename Reader>
void realReader(benchmark::State& state, Reader reader) {
  bench::useEmptyHome();
  const executil::Host& host = executil::realHost();
  for (auto _ : state) benchmark::DoNotOptimize(reader(host, tickDeadline()));
}

void BM_Real_CPUModel(benchmark::State& state) {
  realReader(state, collect::CPUModel);
}
void BM_Real_CPULoad(benchmark::State& state) {
  realReader(state, collect::CPULoad);
}
void BM_Real_CPUTemp(benchmark::State& state) {
  realReader(state, collect::CPUTemp);
}
void BM_Real_CPUPower(benchmark::State& state) {
  realReader(state, collect::CPUPower);
}
void BM_Real_TopCPUProcess(benchmark::State& state) {
  realReader(state, collect::TopCPUProcess);
}
void BM_Real_IsHiveOS(benchmark::State& state) {
  realReader(state, collect::isHiveOS);
}
BENCHMARK(BM_Real_IsHiveOS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Real_CPUModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Real_CPULoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Real_CPUTemp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Real_CPUPower)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Real_TopCPUProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
