// One Prometheus scrape of an eight-GPU rig: formatting the page from the last report, and the
// whole request over loopback through the agent's listener (connect, GET, answer, close).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "agent/identity.h"
#include "agent/metrics_exposition.h"
#include "wire/scrape_server.h"

namespace {

using kolv::agent::BoardView;

BoardView eightGPURig() {
  kolv::agent::MetricsSnapshot m;
  m.cpuName = "AMD Ryzen 5 5600X 6-Core Processor";
  m.cpuLoad = 12.5;
  m.cpuTemp = 55;
  m.cpuPower = 48.25;
  m.cpuHashrate = "9.87 KH/s";
  for (int i = 0; i < 8; ++i) {
    kolv::collect::GPUInfo g;
    g.name = "NVIDIA GeForce RTX 3080";
    g.loadPct = 100;
    g.tempC = 60 + i;
    g.powerW = 220.45 + i;
    g.fanPct = 70;
    g.processName = "/opt/miner/alpha-miner";
    g.processUpSec = 86400;
    g.driver = "535.129.03";
    g.cuda = "12.2";
    g.hashrate = "1.711 TH/s";
    m.gpus.push_back(g);
  }
  m.services = {{"alpha-miner", true, "", ""}, {"ssh", true, "", ""}, {"cron", true, "", ""}};
  BoardView v;
  v.machine = "bench-rig";
  v.report = std::make_shared<const kolv::agent::MetricsSnapshot>(std::move(m));
  v.reportTime = std::chrono::system_clock::now();
  v.collectDuration = std::chrono::milliseconds(3200);
  v.connected = true;
  return v;
}

void BM_ScrapeFormat_EightGPUs(benchmark::State& state) {
  kolv::agent::setAgentIdentity("v2.0.1", "");
  const BoardView view = eightGPURig();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = kolv::agent::formatExposition(view);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeFormat_EightGPUs)->Unit(benchmark::kMicrosecond);

// Reads the whole answer; false when the connection failed.
bool scrapeOnce(uint16_t port, std::string* answer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  static constexpr char kRequest[] = "GET /metrics HTTP/1.1\r\nHost: rig\r\n\r\n";
  ok = ok && ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  answer->clear();
  char buf[16384];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer->append(buf, n);
  ::close(fd);
  return ok && answer->rfind("HTTP/1.1 200", 0) == 0;
}

void BM_ScrapeLoopback_EightGPUs(benchmark::State& state) {
  kolv::agent::setAgentIdentity("v2.0.1", "");
  const BoardView view = eightGPURig();
  std::string err;
  auto server = kolv::wire::ScrapeServer::start(
      kolv::wire::ListenAddress{"127.0.0.1", 0},
      [&view] { return kolv::agent::formatExposition(view); }, {}, &err);
  if (!server) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::string answer;
  for (auto _ : state) {
    if (!scrapeOnce(server->local().port, &answer)) {
      state.SkipWithError("a scrape failed");
      return;
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ScrapeLoopback_EightGPUs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
