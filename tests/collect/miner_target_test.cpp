#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collect/miner.h"
#include "collect/miner_detail.h"
#include "executil/run.h"
#include "support/proc_tree.h"
#include "support/scripted_runner.h"

namespace kolv::collect {
namespace {

using testing::FakeProcTree;
using testing::ScriptedRunner;
using namespace std::chrono_literals;

std::string active(const std::string& quotedUnit) {
  return "systemctl is-active -- " + quotedUnit + ".service 2>/dev/null";
}
std::string search(const std::string& quotedHint) {
  return "pgrep -af -- " + quotedHint + " 2>/dev/null | grep -v grep";
}
std::string cgroup(const std::string& pid) {
  return "cat /proc/" + pid +
         R"(/cgroup 2>/dev/null | grep -oE 'system\.slice/[^/]+\.service' | head -1 | sed 's|system.slice/||;s|\.service||')";
}
std::string cmdline(const std::string& pid) {
  return R"(tr '\0' ' ' < /proc/)" + pid + "/cmdline 2>/dev/null";
}
const std::string kScreenLs = "screen -ls 2>/dev/null || true";
const std::string kNvidia =
    "nvidia-smi --query-compute-apps=pid,process_name --format=csv,noheader 2>/dev/null";

const std::vector<std::string> kGPUUnits = {
    "pearl-miner", "pearl-cuda-miner", "pearl",    "alpha-miner",
    "alpha_miner", "alpha-miner-beta", "lolminer", "rigel"};
const std::vector<std::string> kGPUProcs = {"pearl-cuda-miner", "pearl-miner", "pearl",
                                            "alpha-miner",      "alpha_miner", "alpha-miner-beta",
                                            "lolMiner",         "lolminer",    "rigel"};

std::string q(const std::string& s) {
  return "'" + s + "'";
}

std::vector<std::string> gpuActives() {
  std::vector<std::string> keys;
  for (const auto& u : kGPUUnits) keys.push_back(active(q(u)));
  return keys;
}
std::vector<std::string> gpuSearches(size_t upTo = 9) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < upTo && i < kGPUProcs.size(); ++i) keys.push_back(search(q(kGPUProcs[i])));
  return keys;
}
std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

executil::RunResult out(std::string s) {
  executil::RunResult r;
  r.output = std::move(s);
  return r;
}
executil::RunResult fail(std::string err) {
  executil::RunResult r;
  r.kind = executil::ErrorKind::kProcess;
  r.error = std::move(err);
  return r;
}

// The agent (PID 100 in the unit kolv-agent) with a terminal's editor 601 and a double-forked
// command 603, and the miners the cases below find.
const FakeProcTree& rigProcesses() {
  static const FakeProcTree tree;
  [[maybe_unused]] static const bool filled = [] {
    tree.add(601, 100, "kolv-agent").add(603, 1, "kolv-agent");
    for (int64_t pid : {2211, 2345, 3301, 4102, 5120, 77}) tree.add(pid, 1);
    return true;
  }();
  return tree;
}

struct Case {
  const char* name;
  std::string type;
  std::vector<std::pair<std::string, executil::RunResult>> answers;
  std::optional<MinerTarget> want;
  std::vector<std::string> keys;  // every command run, in order
};

TEST(ResolveMinerTarget, OrderAndEdgeCases) {
  const std::string screenAlphaOnly =
      "There is a screen on:\n\t4711.alpha-miner\t(12/15/2026 04:25:41 AM)\t(Detached)\n"
      "1 Socket in /run/screen/S-root.\n";
  const std::string screenDotted =
      "There are screens on:\n\t12345.pearl.1\t(Detached)\n\t4711.alpha-miner\t(Detached)\n"
      "2 Sockets in /run/screen/S-root.\n";
  const std::vector<Case> cases = {
      {"empty type runs nothing", "", {}, std::nullopt, {}},
      {"blank type runs nothing", " \t\n ", {}, std::nullopt, {}},
      {"gpu in capitals with blanks, nothing found",
       "  GPU\t",
       {{kScreenLs, out("No Sockets found in /run/screen/S-root.\n\n")}},
       std::nullopt,
       cat({gpuActives(), {kNvidia, kScreenLs}, gpuSearches()})},
      {"cpu in capitals tries the cpu candidates",
       "CPU",
       {},
       std::nullopt,
       {active("'dragonx'"), active("'xmrig'"), kScreenLs, search("'dragonx'"), search("'xmrig'")}},
      {"hdd candidates",
       "hdd",
       {{active("'madmax'"), out("active\n")}},
       MinerTarget{"systemd", "madmax", "custom", ""},
       {active("'chia'"), active("'chiadrive'"), active("'madmax'")}},
      {"named miner uses the custom profile, not the pearl one",
       " Pearl-Miner ",
       {{active("'pearl-miner'"), out("active\n")}},
       MinerTarget{"systemd", "pearl-miner", "custom", ""},
       {active("'pearl-miner'")}},
      {"two active pearl units: list order",
       "gpu",
       {{active("'pearl'"), out("active\n")}, {active("'pearl-miner'"), out("active\n")}},
       MinerTarget{"systemd", "pearl-miner", "pearl", ""},
       {active("'pearl-miner'")}},
      {"an inactive or failed answer is not active",
       "gpu",
       {{active("'pearl-miner'"), out("inactive\n")},
        {active("'pearl-cuda-miner'"), fail("exit status 3")},
        {active("'pearl'"), out("activating\n")},
        {active("'alpha-miner'"), out(" active \n")}},
       MinerTarget{"systemd", "alpha-miner", "alpha", ""},
       {active("'pearl-miner'"), active("'pearl-cuda-miner'"), active("'pearl'"),
        active("'alpha-miner'")}},
      {"systemd before GPU processes",
       "gpu",
       {{active("'pearl'"), out("active\n")}, {kNvidia, out("3301, /opt/alpha/alpha-miner\n")}},
       MinerTarget{"systemd", "pearl", "pearl", ""},
       {active("'pearl-miner'"), active("'pearl-cuda-miner'"), active("'pearl'")}},
      {"desktop processes skipped in the NVIDIA list",
       "gpu",
       {{kNvidia, out("1187, /usr/lib/xorg/Xorg\n1302, /usr/bin/gnome-shell\n"
                      "2345, /opt/lolMiner/lolMiner\n")},
        {cmdline("2345"), out("/opt/lolMiner/lolMiner --algo X --pool p:1 ")}},
       MinerTarget{"process", "lolMiner", "lolminer", ""},
       cat({gpuActives(), {kNvidia, cgroup("2345"), cmdline("2345")}})},
      {"GPU process in an active unit",
       "gpu",
       {{kNvidia, out("4102, pearl-cuda-miner\n")},
        {cgroup("4102"), out("pearl-rig2\n")},
        {active("'pearl-rig2'"), out("active\n")}},
       MinerTarget{"systemd", "pearl-rig2", "pearl", ""},
       cat({gpuActives(), {kNvidia, cgroup("4102"), active("'pearl-rig2'")}})},
      {"GPU process whose command line names no hint, then a forged pid",
       "gpu",
       {{kNvidia, out("77, rigel\n1;touch /tmp/x, rigel\n, rigel\nbad line\n")},
        {cmdline("77"), out("/usr/bin/python3 wrapper.py")}},
       std::nullopt,
       cat({gpuActives(), {kNvidia, cgroup("77"), cmdline("77"), kScreenLs}, gpuSearches()})},
      {"screen listing: first matching Screens hint, session name after the pid",
       "gpu",
       {{kScreenLs, out(screenAlphaOnly)}},
       MinerTarget{"screen", "alpha", "alpha", "alpha-miner"},
       cat({gpuActives(), {kNvidia, kScreenLs}})},
      {"screen listing: a dotted session name is kept whole",
       "gpu",
       {{kScreenLs, out(screenDotted)}},
       MinerTarget{"screen", "pearl", "pearl", "pearl.1"},
       cat({gpuActives(), {kNvidia, kScreenLs}})},
      {"screen listing matched by a process hint, case-insensitively",
       "cpu",
       {{kScreenLs, out("There is a screen on:\n\t999.XMRig-main\t(Detached)\n")}},
       MinerTarget{"screen", "xmrig", "custom", "XMRig-main"},
       {active("'dragonx'"), active("'xmrig'"), kScreenLs}},
      {"process in an inactive unit gives kind process",
       "gpu",
       {{search("'alpha-miner'"), out("3301 /opt/alpha/alpha-miner --pool x\n")},
        {cgroup("3301"), out("alpha-miner-old\n")},
        {active("'alpha-miner-old'"), fail("exit status 3")}},
       MinerTarget{"process", "alpha-miner", "alpha", ""},
       cat({gpuActives(),
            {kNvidia, kScreenLs},
            gpuSearches(4),
            {cgroup("3301"), active("'alpha-miner-old'")}})},
      {"process in an active unit gives kind systemd",
       "xmrig",
       {{search("'xmrig'"), out("2211 /usr/local/bin/xmrig -c /etc/xmrig.json\n")},
        {cgroup("2211"), out("xmrig-main\n")},
        {active("'xmrig-main'"), out("active\n")}},
       MinerTarget{"systemd", "xmrig-main", "custom", ""},
       {active("'xmrig'"), kScreenLs, search("'xmrig'"), cgroup("2211"), active("'xmrig-main'")}},
      {"process outside any unit",
       "rigel",
       {{search("'rigel'"), out("5120 ./rigel -a x\n")}},
       MinerTarget{"process", "rigel", "custom", ""},
       {active("'rigel'"), kScreenLs, search("'rigel'"), cgroup("5120")}},
      {"the agent and its own processes are passed over, and so is one that has ended",
       "xmrig",
       {{search("'xmrig'"), out("100 /usr/bin/kolv-agent-bin\n601 nano /etc/xmrig.json\n"
                                "603 bash -lc systemctl is-active -- 'xmrig'.service\n"
                                "9999 xmrig --ended\n2211 /usr/local/bin/xmrig -c x.json\n")}},
       MinerTarget{"process", "xmrig", "custom", ""},
       {active("'xmrig'"), kScreenLs, search("'xmrig'"), cgroup("2211")}},
      {"only the agent's own processes name the miner",
       "pearl",
       {{search("'pearl'"), out("601 cat /opt/pearl/conf\n603 sleep 100 pearl\n")}},
       std::nullopt,
       {active("'pearl'"), kScreenLs, search("'pearl'")}},
      {"a type naming the agent's own unit never tests it",
       "kolv-agent",
       {{active("'kolv-agent'"), out("active\n")}},
       std::nullopt,
       {kScreenLs, search("'kolv-agent'")}},
      {"an agent's child on the GPU is passed over",
       "gpu",
       {{kNvidia, out("601, /opt/pearl/pearl-miner\n")}},
       std::nullopt,
       cat({gpuActives(), {kNvidia, kScreenLs}, gpuSearches()})},
      {"a name with a single quote or a leading dash stays one quoted word",
       "it's-miner",
       {},
       std::nullopt,
       {active(R"('it'\''s-miner')"), kScreenLs, search(R"('it'\''s-miner')")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    for (const auto& [key, result] : c.answers) runner.on(key, result);
    const auto got = ResolveMinerTarget(runner.host(rigProcesses().root()), std::nullopt, c.type);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runner.keys(), c.keys);
    for (const auto& call : runner.calls()) {
      EXPECT_EQ(call.name, "bash");
      EXPECT_EQ(call.args.at(0), "-lc");
      EXPECT_EQ(call.timeout, 2s);
    }
  }
}

TEST(ResolveMinerTarget, CallerDeadlineReachesEveryProbe) {
  ScriptedRunner runner;
  const executil::Deadline deadline = executil::Clock::now() + 1h;
  EXPECT_EQ(ResolveMinerTarget(runner.host(), deadline, "cpu"), std::nullopt);
  ASSERT_FALSE(runner.calls().empty());
  for (const auto& call : runner.calls()) EXPECT_EQ(call.deadline, deadline);
}

// The quoted names must reach the tools as single arguments, with "--" before them: run the
// generated command texts through a real bash whose systemctl and pgrep print their arguments.
TEST(ResolveMinerTarget, HostileNamesReachToolsAsOneArgument) {
  for (const std::string name :
       {"it's-miner", "-x; touch /nonexistent/pwned", "$(id) `id` \"q\""}) {
    SCOPED_TRACE(name);
    ScriptedRunner runner;
    ResolveMinerTarget(runner.host(), std::nullopt, name);
    const auto keys = runner.keys();
    ASSERT_EQ(keys.size(), 3u);
    const std::string fakes =
        "systemctl() { printf '<%s>' \"$@\"; }; pgrep() { printf '<%s>' \"$@\"; }; ";
    auto r = executil::Run(std::nullopt, 5s, "bash", {"-c", fakes + keys[0]});
    EXPECT_EQ(r.output, "<is-active><--><" + name + ".service>");
    r = executil::Run(std::nullopt, 5s, "bash", {"-c", fakes + keys[2]});
    EXPECT_EQ(r.output, "<-af><--><" + name + ">\n");  // grep ends the line
  }
}

TEST(SystemdUnitForPID, OnlyDecimalPidsRunAnything) {
  ScriptedRunner runner;
  runner.onOutput(cgroup("4102"), "pearl-miner\n");
  EXPECT_EQ(systemdUnitForPID(runner.host(), std::nullopt, "4102"), "pearl-miner");
  for (const char* pid : {"", "12 34", "1;id", "-1", "0x10"}) {
    EXPECT_EQ(systemdUnitForPID(runner.host(), std::nullopt, pid), "") << pid;
  }
  EXPECT_EQ(runner.keys(), std::vector<std::string>{cgroup("4102")});
}

TEST(MinerNames, MatchingRules) {
  EXPECT_TRUE(isExcludedGPUProcess("/usr/lib/xorg/Xorg"));
  EXPECT_TRUE(isExcludedGPUProcess("/usr/bin/GNOME-Shell"));
  EXPECT_TRUE(isExcludedGPUProcess("gnome-remote-desktop-daemon"));
  EXPECT_TRUE(isExcludedGPUProcess("/bin/Shellminer"));
  EXPECT_FALSE(isExcludedGPUProcess("/opt/miner/bin/minerd"));
  EXPECT_FALSE(isExcludedGPUProcess(""));

  struct Match {
    const char* name;
    const char* id;  // nullptr: no profile
  };
  for (const Match& m : std::initializer_list<Match>{{"/opt/PEARL/pearl-cuda-miner", "pearl"},
                                                     {"LOLMINER", "lolminer"},
                                                     {"alpha_miner", "alpha"},
                                                     {"rigel.exe", "rigel"},
                                                     {"/opt/miner/bin/minerd", nullptr},
                                                     {"", nullptr}}) {
    const MinerProfile* p = matchProfileByProcess(m.name);
    EXPECT_EQ(p ? p->id : "<none>", m.id ? m.id : "<none>") << m.name;
  }

  EXPECT_EQ(firstPID("  4102 /opt/pearl/pearl-miner --x\n"), "4102");
  EXPECT_EQ(firstPID("\t\n"), "");
}

}  // namespace
}  // namespace kolv::collect
