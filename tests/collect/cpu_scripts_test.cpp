// The readers' scripts run by a real bash over captured tool output: fake tools on the search path
// print the fixtures, so the awk, sed and grep steps of each script are checked on the formats the
// rigs' tools really print.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "cpu_test_scripts.h"
#include "executil/run.h"
#include "support/fakes.h"
#include "util/file.h"

namespace kolv::collect {
namespace {

namespace scripts = kolv::testing::cpu;
using kolv::testing::TempDir;

const std::string kFixtures = KOLV_FIXTURES_DIR "/cpu/";

// Runs each `bash -lc S` as `bash -c S` with a folder of fake tools first on the search path (a
// login shell would reset PATH). Exact scripts listed in answers are answered without a shell.
class FakeToolsRunner : public executil::Runner {
 public:
  FakeToolsRunner() { tools_.mkdir("bin"); }

  // A fake tool: a small sh script.
  FakeToolsRunner& tool(const std::string& name, const std::string& body) {
    tools_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    return *this;
  }
  // A fake tool that prints a fixture whatever its arguments.
  FakeToolsRunner& prints(const std::string& name, const std::string& fixture) {
    return tool(name, "exec /bin/cat '" + kFixtures + fixture + "'");
  }
  FakeToolsRunner& answer(const std::string& script, const std::string& output) {
    answers_[script] = output;
    return *this;
  }
  std::string dir() const { return tools_.at("bin"); }
  executil::Host host() { return executil::Host{this, root_.path()}; }

  executil::RunResult run(const executil::Deadline& deadline, std::chrono::nanoseconds timeout,
                          const std::string& name, const std::vector<std::string>& args) override {
    if (name != "bash" || args.size() != 2 || args[0] != "-lc") {
      return executil::Run(deadline, timeout, name, args);
    }
    if (const auto it = answers_.find(args[1]); it != answers_.end()) {
      return executil::RunResult{it->second, executil::ErrorKind::kNone, ""};
    }
    // The scripts' text handling is under test here, not their deadlines: a loaded build machine
    // must not turn a slow start into a failure.
    const auto limit = std::max<std::chrono::nanoseconds>(timeout, std::chrono::seconds(20));
    return executil::Run(deadline, limit, "bash", {"-c", "PATH='" + dir() + "':$PATH\n" + args[1]});
  }

 private:
  TempDir tools_;
  TempDir root_;  // an empty host tree: no hwmon, thermal zones or powercap
  std::map<std::string, std::string> answers_;
};

const char* kSudo = R"([ "$1" = -n ] && shift; exec "$@")";
const char* kFail = "exit 1";

TEST(CPUModelScripts, NamesFromRealToolOutput) {
  {
    FakeToolsRunner tools;
    tools.prints("lscpu", "lscpu-ryzen.txt");
    EXPECT_EQ(CPUModel(tools.host(), std::nullopt), "AMD Ryzen 7 5800X 8-Core Processor");
  }
  {
    // lscpu fails; the kernel's name carries "Unknown CPU".
    FakeToolsRunner tools;
    tools.tool("lscpu", kFail)
        .tool("cat", "[ \"$1\" = /proc/cpuinfo ] && exec /bin/cat '" + kFixtures +
                         "cpuinfo-xeon-unknown.txt'; exec /bin/cat \"$@\"");
    EXPECT_EQ(CPUModel(tools.host(), std::nullopt), "Intel(R) Xeon(R) CPU");
  }
  {
    // Only the firmware knows the name, and says it twice.
    FakeToolsRunner tools;
    tools.tool("lscpu", kFail)
        .tool("cat", "[ \"$1\" = /proc/cpuinfo ] && exit 0; exec /bin/cat \"$@\"")
        .tool("sudo", kSudo)
        .prints("dmidecode", "dmidecode-processor-doubled.txt");
    EXPECT_EQ(CPUModel(tools.host(), std::nullopt), "AMD Ryzen 5 3600 6-Core Processor");
  }
  {
    // A virtual machine names itself in every source.
    FakeToolsRunner tools;
    tools.prints("lscpu", "lscpu-qemu.txt")
        .tool("cat", "[ \"$1\" = /proc/cpuinfo ] && exec /bin/cat '" + kFixtures +
                         "cpuinfo-qemu.txt'; exec /bin/cat \"$@\"")
        .tool("sudo", kSudo)
        .prints("dmidecode", "dmidecode-processor-qemu.txt");
    EXPECT_EQ(CPUModel(tools.host(), std::nullopt), "N/A");
  }
}

TEST(CPUTempScripts, SensorsOutputOfEachChip) {
  struct Case {
    const char* fixture;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"sensors-amd-k10temp.txt", 45.5},
      // The package line carries its limits; only the reading is taken.
      {"sensors-intel-coretemp.txt", 45.0},
      {"sensors-coretemp-package-power.txt", 52.0},
      {"sensors-board-cpu-temp.txt", 41.0},
      // zenpower's first Tctl/Tdie line is Tdie, with a limit after the reading.
      {"sensors-amd-zenpower.txt", 52.0},
  };
  for (const auto& c : cases) {
    FakeToolsRunner tools;
    tools.answer(scripts::kHiveOS, "no").prints("sensors", c.fixture);
    EXPECT_EQ(CPUTemp(tools.host(), std::nullopt), c.want) << c.fixture;
  }
}

TEST(CPUTempScripts, HiveOSSensorsScript) {
  for (const auto& [fixture, want] : {std::pair{"sensors-amd-k10temp.txt", 45.5},
                                      std::pair{"sensors-intel-coretemp.txt", 45.0}}) {
    FakeToolsRunner tools;
    tools.answer(scripts::kHiveOS, "yes").prints("sensors", fixture);
    EXPECT_EQ(CPUTemp(tools.host(), std::nullopt), want) << fixture;
  }
}

TEST(CPULoadScripts, HiveOSTop) {
  FakeToolsRunner tools;
  tools.answer(scripts::kHiveOS, "yes").prints("top", "top-hiveos.txt");
  const auto load = CPULoad(tools.host(), std::nullopt);
  ASSERT_TRUE(load);
  EXPECT_NEAR(*load, 100 - 91.8, 1e-9);
}

TEST(CPUPowerScripts, TurbostatOnTheSearchPath) {
  FakeToolsRunner tools;
  // The fake refuses any other command line than the one the reader must give.
  tools.tool("turbostat",
             "[ \"$*\" = '--quiet --show PkgWatt --interval 1 -n 2' ] || exit 2\n"
             "exec /bin/cat '" +
                 kFixtures + "turbostat-pkgwatt.txt'");
  EXPECT_EQ(cpuPowerTurbostat(tools.host(), std::nullopt), 46.12);
}

TEST(CPUPowerScripts, SensorsPackagePower) {
  struct Case {
    const char* fixture;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"sensors-coretemp-package-power.txt", 65.3},
      // zenpower: the core and SoC rails (45.12 W + 10.35 W), not a figure from the chip's name.
      {"sensors-amd-zenpower.txt", 55.47},
      {"sensors-amd-k10temp.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeToolsRunner tools;
    tools.prints("sensors", c.fixture);
    EXPECT_EQ(cpuPowerSensors(tools.host(), std::nullopt), c.want) << c.fixture;
  }
}

TEST(TopProcessScripts, RankingAndAgeFromOneProcessTable) {
  FakeToolsRunner tools;
  // ps answers only the table: the age of the first xmrig (2411) comes from it too.
  const std::string calls = tools.dir() + "/../ps-calls";
  tools.tool("ps", std::string("echo \"$1\" >> '" + calls + "'\n") +
                       "[ \"$1\" = -eo ] && exec /bin/cat '" + kFixtures +
                       "ps-pid-ppid-etimes-comm-cpu.txt'\nexit 1");
  const auto top = TopCPUProcess(tools.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "xmrig");
  EXPECT_NEAR(*top->cpuPct, 96.1 + 95.8, 1e-9);
  EXPECT_EQ(top->uptimeSec, 5025);
  EXPECT_EQ(util::readFile(calls), "-eo\n");
}

TEST(TopProcessScripts, HostileNameReachesPsAndPgrepAsLiteralText) {
  FakeToolsRunner tools;
  const std::string marker = tools.dir() + "/../ran";
  const std::string name = "it's$(touch${IFS}" + marker + ")`touch${IFS}" + marker + "`";
  const std::string log = tools.dir() + "/../args.log";
  // An age the table cannot give ("-") sends the name to the lookup scripts.
  tools.answer(scripts::kRanking, "7 1 - " + name + " 12.5\n")
      .tool("ps", "printf '%s\\n' \"$2\" >> '" + log + "'")
      .tool("pgrep", "printf '%s\\n' \"$3\" >> '" + log + "'");
  const auto top = TopCPUProcess(tools.host(), std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, name);
  EXPECT_FALSE(top->uptimeSec);
  // ps -C NAME -o pid= and pgrep -f -- NAME each received the name as one argument.
  const auto args = util::readFile(log);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, name + "\n" + name + "\n");
  EXPECT_FALSE(util::readFile(marker)) << "the name ran as a command";
}

}  // namespace
}  // namespace kolv::collect
