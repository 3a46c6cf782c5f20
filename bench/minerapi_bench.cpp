// One metrics tick's work on the miners' APIs against two local miners (a lolMiner with two GPUs
// and an xmrig), found from their processes in a /proc tree and asked over loopback. The figure is
// the agent thread's CPU per tick (the fake miners answer on threads of their own); the goal is
// 5 ms. The steady tick asks each known API once; the first tick (discovery and probing) is the
// second row.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bench_support.h"
#include "minerapi/tick_reader.h"
#include "support/scripted_runner.h"
#include "util/file.h"

namespace {

using namespace kolv;

// A miner's API on 127.0.0.1: answers every connection with one canned HTTP answer and closes.
class CannedAPI {
 public:
  explicit CannedAPI(std::string body) {
    answer_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedAPI() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const bool known = req.starts_with("GET /summary ") || req.starts_with("GET /2/summary ");
      const std::string out =
          known ? answer_ : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      [[maybe_unused]] const ssize_t w = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string fixture(const std::string& name) {
  return util::readFile(std::string(KOLV_FIXTURES_DIR) + "/minerapi/" + name).value_or("");
}

// A /proc tree with the two miners (a few dozen descriptors each, as real miners hold) and a
// hundred other processes.
class Rig {
 public:
  Rig() : lol_(fixture("lolminer.json")), xmrig_(fixture("xmrig.json")) {
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
        "retrnsmt   uid  timeout inode\n";
    for (int pid = 1000; pid < 1100; ++pid) addProcess(pid, "kworker/u8:" + std::to_string(pid), 0);
    addProcess(500, "lolMiner", 40);
    addProcess(600, "xmrig", 40);
    tcp += fmt::format(
        "   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 "
        "500000\n",
        lol_.port());
    tcp += fmt::format(
        "   1: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 "
        "600000\n",
        xmrig_.port());
    for (int pid : {500, 600}) dir_.write("/proc/" + std::to_string(pid) + "/net/tcp", tcp);
    runner_.recordCalls(false);
    runner_.onOutput("LC_ALL=C nvidia-smi --query-gpu=pci.bus_id --format=csv,noheader",
                     "00000000:01:00.0\n00000000:02:00.0\n");
  }
  executil::Host host() { return runner_.host(dir_.path()); }

 private:
  void addProcess(int pid, const std::string& comm, int sockets) {
    const std::string dir = "/proc/" + std::to_string(pid);
    dir_.write(dir + "/stat",
               fmt::format("{} ({}) S 1 {} {} 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 1 1\n", pid, comm,
                           pid, pid));
    dir_.mkdir(dir + "/fd");
    for (int fd = 0; fd < sockets; ++fd)
      std::filesystem::create_symlink("socket:[" + std::to_string(pid * 1000 + fd) + "]",
                                      dir_.at(dir + "/fd/" + std::to_string(fd)));
  }
  CannedAPI lol_, xmrig_;
  testing::TempDir dir_;
  testing::ScriptedRunner runner_;
};

std::vector<collect::GPUInfo> cards() {
  std::vector<collect::GPUInfo> gpus(2);
  gpus[0].name = "NVIDIA GeForce RTX 3080";
  gpus[1].name = "NVIDIA GeForce RTX 3070";
  for (auto& g : gpus) g.nvidia = true;
  return gpus;
}

void BM_MinerAPITick_TwoMiners(benchmark::State& state) {
  bench::silenceLog();
  Rig rig;
  const auto host = rig.host();
  minerapi::TickReader reader;
  auto gpus = cards();
  std::string cpu;
  reader.fill(host, gpus, cpu);  // discovery and probing, once
  for (auto _ : state) {
    gpus = cards();
    cpu.clear();
    auto report = reader.fill(host, gpus, cpu);
    if (gpus[1].hashrate.empty() || cpu.empty()) state.SkipWithError("no figures");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_MinerAPITick_TwoMiners)->Unit(benchmark::kMillisecond);

void BM_MinerAPITick_FirstTick(benchmark::State& state) {
  bench::silenceLog();
  Rig rig;
  const auto host = rig.host();
  for (auto _ : state) {
    minerapi::TickReader reader;
    auto gpus = cards();
    std::string cpu;
    benchmark::DoNotOptimize(reader.fill(host, gpus, cpu));
  }
}
BENCHMARK(BM_MinerAPITick_FirstTick)->Unit(benchmark::kMillisecond);

}  // namespace
