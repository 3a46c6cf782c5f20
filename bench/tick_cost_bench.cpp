// What a metrics tick costs the rig, side by side: the former way of running the readers' scripts
// (KOLV_LOGIN_SHELL_PER_SCRIPT=1: every script in a login shell of its own, nothing shared or
// kept) and the present one (the login environment read once, one run per script text in a tick,
// lasting facts kept), with the real tools of this machine, under two login profiles:
//  - this machine's /etc/profile and /etc/profile.d, HOME an empty folder;
//  - a rig-like one: five /etc/profile.d files as rigs carry them (CUDA's PATH, a locale fix with a
//    command substitution, snapd's PATH, a rig environment file sourcing two files, bash
//    completion's guard) and Debian's root .profile and .bashrc in HOME;
// plus, the present way only, a profile that sleeps 2 s, whose report must lose no figure. The
// public-address lookup is answered by a server on loopback, as the real service answers a rig.
// The figure is CPU seconds per tick of the agent and all its children (getrusage), after one
// unmeasured tick (the present way reads its login environment and lasting facts there, as an agent
// does once in 30 minutes). The rig-like and slow profiles are bind mounts over /etc/profile.d in a
// private mount namespace the program enters before main (needs root; else those runs are skipped).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/metrics_report.h"
#include "bench_support.h"
#include "executil/login_env.h"
#include "executil/runner.h"
#include "executil/script_memo.h"
#include "support/fakes.h"
#include "support/http_test_server.h"
#include "util/file.h"

namespace {

namespace agent = kolv::agent;
namespace bench = kolv::bench;
namespace executil = kolv::executil;
using kolv::testing::TempDir;

// A mount namespace of our own, entered while the program still has one thread.
const bool kPrivateMounts = [] {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

std::string fileOr(const char* path, const char* fallback) {
  return kolv::util::readFile(path).value_or(fallback);
}

// The login profile a run sees: /etc/profile.d (the machine's own, or a copy with extra files
// bind-mounted over it) and HOME.
class Profile {
 public:
  enum Kind { kMachine, kRig, kSlow };

  explicit Profile(Kind kind) {
    if (kind == kRig) {
      home_.write(".profile", fileOr("/usr/share/base-files/dot.profile",
                                     "if [ \"$BASH\" ]; then\n  if [ -f ~/.bashrc ]; then\n"
                                     "    . ~/.bashrc\n  fi\nfi\nmesg n 2> /dev/null || true\n"));
      home_.write(".bashrc", fileOr("/usr/share/base-files/dot.bashrc",
                                    "# ~/.bashrc: executed by bash(1) for non-login shells.\n"));
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    if (kind == kMachine) return;
    std::error_code ec;
    std::filesystem::copy("/etc/profile.d", dropIns_.path(),
                          std::filesystem::copy_options::recursive, ec);
    if (kind == kRig) writeRigFiles();
    if (kind == kSlow) dropIns_.write("zz-slow.sh", "sleep 2\n");
    mounted_ = kPrivateMounts &&
               ::mount(dropIns_.path().c_str(), "/etc/profile.d", nullptr, MS_BIND, nullptr) == 0;
  }
  ~Profile() {
    if (mounted_) ::umount2("/etc/profile.d", MNT_DETACH);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  bool ready(Kind kind) const { return kind == kMachine || mounted_; }

 private:
  void writeRigFiles() const {
    dropIns_.write("cuda.sh",
                   "export PATH=/usr/local/cuda/bin${PATH:+:${PATH}}\n"
                   "export LD_LIBRARY_PATH=/usr/local/cuda/lib64${LD_LIBRARY_PATH:+:${"
                   "LD_LIBRARY_PATH}}\n");
    dropIns_.write(
        "01-locale-fix.sh",
        "# Make sure the locale variables are set to valid values.\n"
        "eval \"$(locale 2>/dev/null | sed -n 's/^\\(LANG\\)=$/export \\1=C.UTF-8/p')\"\n");
    dropIns_.write("apps-bin-path.sh",
                   "snap_bin_path=\"/snap/bin\"\n"
                   "if [ -n \"${PATH##*${snap_bin_path}}\" ] && [ -n "
                   "\"${PATH##*${snap_bin_path}:*}\" ]; then\n"
                   "    export PATH=\"$PATH:${snap_bin_path}\"\nfi\n"
                   "if [ -z \"$XDG_DATA_DIRS\" ]; then\n"
                   "    export XDG_DATA_DIRS=\"/usr/local/share:/usr/share\"\nfi\n"
                   "snap_xdg_path=\"/var/lib/snapd/desktop\"\n"
                   "if [ -n \"${XDG_DATA_DIRS##*${snap_xdg_path}}\" ] && [ -n "
                   "\"${XDG_DATA_DIRS##*${snap_xdg_path}:*}\" ]; then\n"
                   "    export XDG_DATA_DIRS=\"${XDG_DATA_DIRS}:${snap_xdg_path}\"\nfi\n");
    dropIns_.write("rig-env.d/miner.env", "MINER_WALLET=example\nMINER_POOL=pool.example:3333\n");
    dropIns_.write("rig-env.d/oc.env", "OC_POWER_LIMIT=220\nOC_CORE_OFFSET=150\n");
    dropIns_.write("rig-env.sh",
                   "set -a\n. /etc/profile.d/rig-env.d/miner.env\n"
                   ". /etc/profile.d/rig-env.d/oc.env\nset +a\n");
    dropIns_.write("bash_completion.sh",
                   "if [ \"x${BASH_VERSION-}\" != x -a \"x${PS1-}\" != x -a "
                   "\"x${BASH_COMPLETION_VERSINFO-}\" = x ]; then\n"
                   "    if [ -r /usr/share/bash-completion/bash_completion ]; then\n"
                   "        . /usr/share/bash-completion/bash_completion\n    fi\nfi\n");
  }

  TempDir home_;
  TempDir dropIns_;
  bool mounted_ = false;
};

// The figures a payload holds: the path of every leaf with a value.
void leaves(const kolv::wire::json& j, const std::string& path, std::set<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) leaves(v, path + "." + k, out);
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) leaves(j[i], path + "[" + std::to_string(i) + "]", out);
  } else if (!(j.is_string() && (j.get<std::string>().empty() || j.get<std::string>() == "N/A"))) {
    out.insert(path);
  }
}

std::set<std::string> figures(const agent::MetricsSnapshot& m) {
  std::set<std::string> out;
  leaves(agent::buildMetricsPayload(m), "", out);
  out.erase(".cpu.topProcess.name");  // which process is busiest changes by itself
  out.erase(".cpu.topProcess.cpuPct");
  out.erase(".cpu.topProcess.uptimeSec");
  return out;
}

// The what-is-my-IP service, answered on loopback as the real one answers a rig.
void answerAddressLookups() {
  static const kolv::testing::HttpTestServer server([](const kolv::testing::HttpRequest&) {
    return kolv::testing::HttpResponse::text(200, "203.0.113.7", "text/plain");
  });
  ::setenv("KOLV_EXTERNAL_IP_HOST", server.hostPort().c_str(), 1);
}

// Ticks through the real runner with a memo, as the agent's session runs them; one unmeasured.
void measureTicks(benchmark::State& state, Profile::Kind kind, bool perScript,
                  std::set<std::string>* lastFigures = nullptr) {
  bench::silenceLog();
  answerAddressLookups();
  const Profile profile(kind);
  if (!profile.ready(kind)) {
    state.SkipWithError("needs root for a private mount namespace");
    return;
  }
  if (perScript)
    ::setenv("KOLV_LOGIN_SHELL_PER_SCRIPT", "1", 1);
  else
    ::unsetenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
  executil::ScriptMemo memo;
  const executil::Host host{&executil::realRunner(), "", &memo};
  const int captures0 = executil::loginEnvironment().captures();
  agent::collectMetrics(host);  // warm-up: login environment and lasting facts

  const double cpu0 = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN);
  const double self0 = bench::cpuSeconds(RUSAGE_SELF);
  agent::MetricsSnapshot last;
  for (auto _ : state) last = agent::collectMetrics(host);
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_tick"] =
      (bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN) - cpu0) / n;
  state.counters["self_cpu_ms"] = (bench::cpuSeconds(RUSAGE_SELF) - self0) * 1e3 / n;
  state.counters["captures"] = executil::loginEnvironment().captures() - captures0;
  const auto got = figures(last);
  state.counters["figures"] = static_cast<double>(got.size());
  if (lastFigures) *lastFigures = got;
  ::unsetenv("KOLV_LOGIN_SHELL_PER_SCRIPT");
}

std::set<std::string>& machineFigures() {
  static std::set<std::string> figures;
  return figures;
}

void BM_TickOld_MachineProfile(benchmark::State& state) {
  measureTicks(state, Profile::kMachine, true);
}
void BM_TickNew_MachineProfile(benchmark::State& state) {
  measureTicks(state, Profile::kMachine, false, &machineFigures());
}
void BM_TickOld_RigProfile(benchmark::State& state) {
  measureTicks(state, Profile::kRig, true);
}
void BM_TickNew_RigProfile(benchmark::State& state) {
  measureTicks(state, Profile::kRig, false);
}

// A profile that takes 2 s: read once, it costs no figure (those this machine gave with its own
// profile, which the run above recorded).
void BM_TickNew_SlowProfile(benchmark::State& state) {
  std::set<std::string> got;
  measureTicks(state, Profile::kSlow, false, &got);
  size_t missing = 0;
  for (const auto& f : machineFigures()) missing += got.count(f) == 0;
  state.counters["figures_missing"] = static_cast<double>(missing);
}

constexpr int kTicks = 3;
BENCHMARK(BM_TickOld_MachineProfile)
    ->Iterations(kTicks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TickNew_MachineProfile)
    ->Iterations(kTicks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TickOld_RigProfile)->Iterations(kTicks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickNew_RigProfile)->Iterations(kTicks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TickNew_SlowProfile)->Iterations(kTicks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
