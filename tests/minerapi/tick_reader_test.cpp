#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "minerapi/tick_reader.h"
#include "support/fakes.h"
#include "support/http_test_server.h"
#include "support/scripted_runner.h"
#include "util/file.h"

using namespace kolv::minerapi;
using kolv::collect::GPUInfo;
using kolv::testing::HttpRequest;
using kolv::testing::HttpResponse;
using kolv::testing::HttpTestServer;
using kolv::testing::LogCapture;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;

namespace {

constexpr const char* kBusQuery =
    "LC_ALL=C nvidia-smi --query-gpu=pci.bus_id --format=csv,noheader";

std::string fixture(const std::string& name) {
  return kolv::util::readFile(std::string(KOLV_FIXTURES_DIR) + "/minerapi/" + name).value_or("");
}

// A fake /proc: one process of that name listening on the port through its child.
void addMiner(const TempDir& root, int pid, const std::string& comm, uint64_t start, int port) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string child = "/proc/" + std::to_string(pid + 1);
  root.write(dir + "/stat",
             fmt::format("{} ({}) S 1 {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 1 1\n", pid, comm,
                         pid, pid, start));
  root.write(child + "/stat",
             fmt::format("{} (worker) S {} {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 1 1\n", pid + 1,
                         pid, pid, pid, start + 5));
  const uint64_t inode = 7000 + static_cast<uint64_t>(pid);
  root.write(dir + "/net/tcp",
             fmt::format("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                         "retrnsmt   uid  timeout inode\n"
                         "   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 "
                         "00000000     0        0 {} 1 0 100 0 0 10 0\n",
                         port, inode));
  root.mkdir(dir + "/fd");
  root.mkdir(child + "/fd");
  std::filesystem::remove(root.at(child + "/fd/3"));
  std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                  root.at(child + "/fd/3"));
}

std::vector<GPUInfo> twoNvidiaCards() {
  std::vector<GPUInfo> gpus(2);
  gpus[0].name = "NVIDIA GeForce RTX 3080";
  gpus[1].name = "NVIDIA GeForce RTX 3070";
  for (auto& g : gpus) g.nvidia = true;
  return gpus;
}

size_t countLines(const LogCapture& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// A lolMiner found from its process alone; its order (3070 first) differs from nvidia-smi's, and
// the bus addresses put each speed on its own card. A figure from the log stays.
TEST(MinerAPITick, FindsPlacesAndFillsWhatTheLogLeftEmpty) {
  HttpTestServer lol([](const HttpRequest& req) {
    return req.path() == "/summary" ? HttpResponse::text(200, fixture("lolminer.json"))
                                    : HttpResponse::text(404, "");
  });
  TempDir root;
  addMiner(root, 500, "lolMiner", 1000, lol.port());
  ScriptedRunner runner;
  runner.onOutput(kBusQuery, "00000000:01:00.0\n00000000:02:00.0\n");
  const auto host = runner.host(root.path());
  LogCapture log;
  TickReader reader;

  auto gpus = twoNvidiaCards();
  std::string cpu;
  auto report = reader.fill(host, gpus, cpu);
  EXPECT_EQ(gpus[0].hashrate, "61.20 MH/s");
  EXPECT_EQ(gpus[1].hashrate, "20.50 MH/s");
  const std::string source = fmt::format("api lolminer 127.0.0.1:{}", lol.port());
  EXPECT_EQ(report.gpuSources, (std::vector<std::string>{source, source}));
  EXPECT_EQ(report.cpuSource, "none");
  EXPECT_EQ(report.gpus.at(0).accepted, 170u);
  EXPECT_EQ(report.gpus.at(1).rejected, 1u);
  ASSERT_EQ(report.miners.size(), 1u);
  EXPECT_TRUE(report.miners[0].up);
  EXPECT_EQ(report.miners[0].version, "lolMiner 1.82");
  EXPECT_EQ(report.miners[0].accepted, 230u);

  // The next tick: nothing rescanned or asked again, the log's figure for GPU 1 wins, and only the
  // changed source is logged.
  gpus = twoNvidiaCards();
  gpus[1].hashrate = "20.1 MH/s";
  report = reader.fill(host, gpus, cpu);
  EXPECT_EQ(gpus[1].hashrate, "20.1 MH/s");
  EXPECT_EQ(report.gpuSources.at(1), "log");
  EXPECT_EQ(report.gpus.at(1).hashesPerSecond, 20.5e6);  // the API's own figure still counted
  EXPECT_EQ(runner.count(kBusQuery), 1u);
  EXPECT_EQ(countLines(log, "INFO: hashrate source: gpu 0 = " + source), 1u);
  EXPECT_EQ(countLines(log, "INFO: hashrate source: gpu 1 = log"), 1u);
  EXPECT_EQ(countLines(log, "INFO: hashrate source: cpu = none"), 1u);
  EXPECT_EQ(countLines(log, "answers as lolMiner (lolMiner 1.82)"), 1u);
  const auto probes = lol.requests().size();
  reader.fill(host, gpus, cpu);
  EXPECT_EQ(lol.requests().size(), probes + 1);  // one request per tick once known
}

// An xmrig with no journal: the CPU speed in the report's CPU form; a miner restart (new start
// time) is found on its new port at the next tick.
TEST(MinerAPITick, CPUMinerAndRestart) {
  const auto xmrigHandler = [](const HttpRequest& req) {
    return req.path() == "/2/summary" ? HttpResponse::text(200, fixture("xmrig.json"))
                                      : HttpResponse::text(404, "");
  };
  HttpTestServer first(xmrigHandler);
  TempDir root;
  addMiner(root, 600, "xmrig", 2000, first.port());
  ScriptedRunner runner;
  const auto host = runner.host(root.path());
  TickReader reader;
  std::vector<GPUInfo> none;
  std::string cpu;
  auto report = reader.fill(host, none, cpu);
  EXPECT_EQ(cpu, "13.70 KH/s");
  EXPECT_EQ(report.cpuSource, fmt::format("api xmrig 127.0.0.1:{}", first.port()));

  HttpTestServer second(xmrigHandler);
  addMiner(root, 600, "xmrig", 9000, second.port());
  cpu.clear();
  report = reader.fill(host, none, cpu);
  EXPECT_EQ(report.cpuSource, fmt::format("api xmrig 127.0.0.1:{}", second.port()));
  EXPECT_TRUE(runner.keys().empty());  // no tool: no GPU needed placing
}

// Endpoints given in the setting, with and without a dialect; "off" reads nothing.
TEST(MinerAPITick, ExplicitEndpointsAndOff) {
  HttpTestServer trex([](const HttpRequest& req) {
    return req.path() == "/summary" ? HttpResponse::text(200, fixture("trex.json"))
                                    : HttpResponse::text(404, "");
  });
  TempDir emptyRoot;
  ScriptedRunner runner;
  runner.onOutput(kBusQuery, "00000000:01:00.0\n00000000:02:00.0\n");
  const auto host = runner.host(emptyRoot.path());
  for (const std::string& setting :
       {fmt::format("127.0.0.1:{}", trex.port()), fmt::format("trex@localhost:{}", trex.port())}) {
    std::string why;
    auto s = parseSettings(setting, &why);
    ASSERT_TRUE(s) << why;
    TickReader reader(*s);
    auto gpus = twoNvidiaCards();
    std::string cpu;
    const auto report = reader.fill(host, gpus, cpu);
    EXPECT_EQ(gpus[0].hashrate, "25.20 MH/s") << setting;
    EXPECT_EQ(gpus[1].hashrate, "30.20 MH/s") << setting;
    EXPECT_EQ(report.miners.at(0).dialect, "trex");
  }
  const auto before = trex.connections();
  std::string why;
  TickReader off(*parseSettings("off", &why));
  auto gpus = twoNvidiaCards();
  std::string cpu;
  const auto report = off.fill(host, gpus, cpu);
  EXPECT_EQ(gpus[0].hashrate, "");
  EXPECT_EQ(report.gpuSources.at(0), "none");
  EXPECT_EQ(trex.connections(), before);
}

// Every kind of bad port at once: the tick stays within its budget, gives no figure, and logs each
// port once, not once per tick.
TEST(MinerAPITick, BadAPIsStayWithinTheBudget) {
  HttpTestServer silent([](const HttpRequest&) { return HttpResponse::silent(); });
  HttpTestServer broken([](const HttpRequest&) {
    return HttpResponse::text(200, R"({"gpus":[{"hashrate":NaN}],"accepted_count":1})");
  });
  HttpTestServer failing([](const HttpRequest&) { return HttpResponse::text(500, "oops"); });
  HttpTestServer ssh([](const HttpRequest&) {
    HttpResponse r;
    r.raw = "SSH-2.0-OpenSSH_9.2p1\r\n";
    return r;
  });
  HttpTestServer tls([](const HttpRequest&) {
    HttpResponse r;
    r.raw = std::string("\x15\x03\x03\x00\x02\x02\x46", 7);
    return r;
  });
  HttpTestServer huge([](const HttpRequest&) {
    HttpResponse r;
    r.stream = [](const kolv::testing::HttpWrite& write) {
      const std::string block(65536, '[');
      for (int i = 0; i < 160 && write(block);) ++i;  // 10 MB
    };
    return r;
  });
  std::string list;
  for (const auto* s : {&broken, &failing, &ssh, &tls, &huge, &silent}) {
    list += fmt::format("{}127.0.0.1:{}", list.empty() ? "" : ",", s->port());
  }
  std::string why;
  auto settings = parseSettings(list, &why);
  ASSERT_TRUE(settings) << why;
  TempDir emptyRoot;
  ScriptedRunner runner;
  const auto host = runner.host(emptyRoot.path());
  LogCapture log;
  TickReader reader(*settings);
  for (int tick = 0; tick < 2; ++tick) {
    auto gpus = twoNvidiaCards();
    std::string cpu;
    const auto started = Clock::now();
    const auto report = reader.fill(host, gpus, cpu);
    // A bound, not a speed: the budget is 1.5 s; a hang would take the silent port's forever.
    EXPECT_LT(Clock::now() - started, kTickBudget + std::chrono::seconds(2));
    EXPECT_EQ(gpus[0].hashrate, "");
    EXPECT_EQ(cpu, "");
    for (const auto& m : report.miners) EXPECT_FALSE(m.up) << m.at.text();
  }
  for (const auto* s : {&broken, &failing, &ssh, &tls, &huge})
    EXPECT_EQ(countLines(log, fmt::format("miner API 127.0.0.1:{}: no figures", s->port())), 1u);
}

}  // namespace
