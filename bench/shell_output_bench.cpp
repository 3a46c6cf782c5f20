// Bulk terminal output: `cat` of a large file typed into a remote-terminal session, every
// shell_output frame received by a local consumer, beside a bare read of the same output from a
// PTY. The terminal, not the base64 and framing, should set the pace.
// KOLV_BENCH_SHELL_MB sets the file size (default 200).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "shell/pty_process.h"
#include "shell/session_table.h"
#include "shell/shell_command.h"
#include "util/base64.h"
#include "wire/json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace kolv;

// A file of printable lines, made once per run.
struct Payload {
  std::string dir, path;
  size_t size = 0;
  Payload() {
    const char* mb = std::getenv("KOLV_BENCH_SHELL_MB");
    const size_t total = static_cast<size_t>(mb ? std::atol(mb) : 200) << 20;
    char templ[] = "/tmp/kolv-shell-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    path = dir + "/payload.txt";
    std::string line;
    for (int i = 0; i < 127; ++i) line.push_back(static_cast<char>('!' + i % 90));
    line.push_back('\n');
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; done < total; done += block.size())
      if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
    size = total / block.size() * block.size() + (total % block.size() ? block.size() : 0);
  }
  ~Payload() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

const Payload& payload() {
  static Payload p;
  return p;
}

// Counts the raw bytes of every shell_output frame without decoding it, and notes the end.
class CountingConn : public wire::Conn {
 public:
  bool writeText(std::string_view frame, std::string*) override {
    constexpr std::string_view kHead = R"({"data":")";
    if (frame.substr(0, kHead.size()) == kHead) {
      const size_t end = frame.find('"', kHead.size());
      const size_t len = end - kHead.size();
      size_t pad = 0;
      if (len >= 1 && frame[end - 1] == '=') ++pad;
      if (len >= 2 && frame[end - 2] == '=') ++pad;
      bytes_ += len / 4 * 3 - pad;
      ++frames_;
    } else if (frame.find("\"shell_closed\"") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    } else if (frame.find("\"shell_ready\"") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    }
    return true;
  }
  void waitReady() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  void waitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  size_t bytes() const { return bytes_; }
  size_t frames() const { return frames_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, closed_ = false;
  size_t bytes_ = 0;  // written under the link's write mutex only
  size_t frames_ = 0;
};

std::vector<std::string> benchEnv(const std::string& home) {
  std::vector<std::string> env;
  for (const auto& e : shell::shellEnvironment(environ))
    if (e.rfind("HOME=", 0) != 0) env.push_back(e);
  env.push_back("HOME=" + home);
  return env;
}

void BM_BarePtyRead(benchmark::State& state) {
  const auto& p = payload();
  size_t total = 0;
  for (auto _ : state) {
    shell::ProcessSpec spec{"/bin/cat", {p.path}, "", benchEnv(p.dir)};
    std::string err;
    auto proc = shell::startOnPty(spec, 30, 120, &err);
    if (!proc) {
      state.SkipWithError(err.c_str());
      return;
    }
    ::fcntl(proc->master, F_SETFL, ::fcntl(proc->master, F_GETFL) & ~O_NONBLOCK);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(proc->master, buf, sizeof buf);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(proc->master);
    ::waitpid(proc->pid, nullptr, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_SessionOutput(benchmark::State& state) {
  const auto& p = payload();
  size_t total = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = std::make_shared<CountingConn>();
    wire::Link link{conn, std::make_shared<std::mutex>()};
    shell::SessionTable::Options o;
    o.resolveUser = [](const std::string&) { return std::string(); };
    const auto env = benchEnv(p.dir);
    o.command = [env](const std::string&) {
      return shell::shellCommand("", shell::systemUserDatabase(), true, env);
    };
    auto table = std::make_unique<shell::SessionTable>(o);
    table->handleMessage(link, "bench", wire::json{{"type", "shell_open"}, {"sessionId", "b"}});
    conn->waitReady();
    // The prompt is out before the clock starts.
    while (conn->bytes() == 0) std::this_thread::sleep_for(1ms);
    const std::string cmd = "stty -echo; exec cat " + p.path + "\n";
    std::string data(util::base64Length(cmd.size()) + 1, '\0');
    data.resize(util::base64EncodeTo(reinterpret_cast<const unsigned char*>(cmd.data()), cmd.size(),
                                     data.data()));
    const size_t before = conn->bytes();
    state.ResumeTiming();

    // Decoded as the session's reader would have done it before handing it over.
    table->handleMessage(link, "bench",
                         wire::json{{"type", "shell_input"}, {"sessionId", "b"}, {"data", data}});
    conn->waitClosed();

    state.PauseTiming();
    total += conn->bytes() - before;
    frames += conn->frames();
    table.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["frames"] = static_cast<double>(frames);
}

BENCHMARK(BM_BarePtyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SessionOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
