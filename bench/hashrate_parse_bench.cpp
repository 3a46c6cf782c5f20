// The miner log parsers run on every metrics cycle over the last 400 log lines of the miner, on
// every rig: they must cost little beside the journalctl run that fetches the text. The runs that
// feed them go through the agent's own path (`bash -lc` through executil::Run, HOME empty):
//  - journalctl as the reader calls it, on whatever journal this machine has;
//  - a stand-in that prints the 400-line xmrig journal from a file, for machines whose journal
//    is empty (a container without journald answers "-- No entries --" at once).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "collect/hashrate_parse.h"
#include "collect/script.h"

namespace {

using namespace std::chrono_literals;
namespace bench = kolv::bench;

constexpr int kLines = 400;

std::string prefix(int i) {
  const int s = i % 60;
  return std::string("Dec 15 04:") + (i / 60 < 10 ? "0" : "") + std::to_string(i / 60 % 60) + ":" +
         (s < 10 ? "0" : "") + std::to_string(s) + " rig01 miner[2211]: ";
}

// An xmrig journal: mostly job and share lines, a speed line every tenth line.
std::string xmrigLog() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += prefix(i);
    if (i % 10 == 9) {
      text += "[2026-12-15 04:35:11.602]  miner    speed 10s/60s/15m 5120.7 " +
              std::to_string(1000 + i) + ".4 5099.8 H/s max 5188.0 H/s\n";
    } else if (i % 2 == 0) {
      text +=
          "[2026-12-15 04:20:01.482]  net      new job from pool.example.net:3333 diff 120001 "
          "algo rx/0 height 3120455\n";
    } else {
      text += "[2026-12-15 04:22:11.530]  cpu      accepted (14/0) diff 120001 (37 ms)\n";
    }
  }
  return text;
}

// An alpha-style journal on a 4-GPU rig: one status line per GPU, pool lines between.
std::string alphaLog() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += prefix(i);
    if (i % 5 == 4) {
      text += "2026-12-15T04:25:45Z INF component=pool share accepted latency_ms=41\n";
    } else {
      text += "2026-12-15T04:25:40Z INF gpu=" + std::to_string(i % 5) +
              ": component=miner status update hashrate_th_s=1." + std::to_string(100 + i) +
              " accepted=31 rejected=0\n";
    }
  }
  return text;
}

// A pearl-style journal: the 6-GPU device table printed over and over with log lines between.
std::string pearlLog() {
  const char* table[] = {
      "+-----+-------------------------+--------------+--------+-------+",
      "| ID  | Device Name             | Hashrate     | Temp   | Power |",
      "+-----+-------------------------+--------------+--------+-------+",
      "| 0   | NVIDIA GeForce RTX 3080 | 1.234 TH/s   | 63C    | 221W  |",
      "| 1   | NVIDIA GeForce RTX 3070 | 0.987 TH/s   | 58C    | 165W  |",
      "| 2   | NVIDIA GeForce RTX 3070 | 0.991 TH/s   | 57C    | 164W  |",
      "| 3   | NVIDIA GeForce RTX 3060 | 0.612 TH/s   | 55C    | 120W  |",
      "| 4   | NVIDIA GeForce RTX 3060 | 0.615 TH/s   | 56C    | 121W  |",
      "| 5   | NVIDIA GeForce RTX 3090 | 1.502 TH/s   | 66C    | 301W  |",
      "| Total                         | 5.941 TH/s   |        | 1092W |",
      "+-----+-------------------------+--------------+--------+-------+",
      "[2026-12-15 04:30:10] INFO  share accepted (gpu 1) 38 ms",
      "[2026-12-15 04:30:12] INFO  new job 0x3fa1 difficulty 2.000 T",
  };
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += prefix(i);
    text += table[i % (sizeof(table) / sizeof(table[0]))];
    text += '\n';
  }
  return text;
}

void BM_ParseXmrigHashrate(benchmark::State& state) {
  const std::string text = xmrigLog();
  for (auto _ : state) benchmark::DoNotOptimize(kolv::collect::parseXmrigHashrate(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseXmrigHashrate);

// The worst case: no complete speed line, so every line is tried.
void BM_ParseXmrigHashrateNoSpeed(benchmark::State& state) {
  std::string text = xmrigLog();
  for (size_t p = 0; (p = text.find("miner    speed", p)) != std::string::npos; ++p) text[p] = 'M';
  for (auto _ : state) benchmark::DoNotOptimize(kolv::collect::parseXmrigHashrate(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseXmrigHashrateNoSpeed);

void BM_ParseAlphaHashrates(benchmark::State& state) {
  const std::string text = alphaLog();
  for (auto _ : state) benchmark::DoNotOptimize(kolv::collect::parseAlphaHashrates(text, 4));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAlphaHashrates);

void BM_ParsePearlHashrates(benchmark::State& state) {
  const std::string text = pearlLog();
  for (auto _ : state) benchmark::DoNotOptimize(kolv::collect::parsePearlHashrates(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParsePearlHashrates);

// The feeding runs: real time, since the shell and the tool run in child processes, and the whole
// CPU time per run ("total_cpu"), which a busy machine does not inflate as it does wall time.
void feedRun(benchmark::State& state, const std::string& script) {
  bench::useEmptyHome();
  const auto& host = kolv::executil::realHost();
  size_t bytes = 0;
  const double cpu0 = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    const auto r = kolv::collect::runScriptResult(host, std::nullopt, 10s, script);
    if (!r.ok() && r.output.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    bytes = r.output.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  // The whole CPU cost of one run, the shell's and the tool's included, in seconds.
  state.counters["total_cpu"] =
      benchmark::Counter(bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN) - cpu0,
                         benchmark::Counter::kAvgIterations);
}

void BM_FeedJournalctl(benchmark::State& state) {
  feedRun(state, "journalctl -u 'xmrig'.service -n 400 --no-pager 2>/dev/null");
}
BENCHMARK(BM_FeedJournalctl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedFixture400Lines(benchmark::State& state) {
  static const kolv::testing::TempDir dir;
  dir.write("journal.txt", xmrigLog());
  feedRun(state, "cat " + dir.path() + "/journal.txt");
}
BENCHMARK(BM_FeedFixture400Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
