#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "cpu_test_scripts.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"

namespace kolv::collect {
namespace {

namespace scripts = kolv::testing::cpu;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;
using std::chrono::milliseconds;

TEST(CPUHwmonName, TrimmedAndLowerCased) {
  for (const char* name :
       {"k10temp", " K10TEMP \n", "zenpower\n", "CoreTemp", "cpu_thermal", "acpitz", "mrz86"}) {
    EXPECT_TRUE(isCPUHwmonName(name)) << name;
  }
  for (const char* name : {"nvme", "amdgpu", "k10temp2", "", "core temp"}) {
    EXPECT_FALSE(isCPUHwmonName(name)) << name;
  }
}

TEST(FindCPUHwmonDirs, KeepsCPUDevicesInLexicalOrder) {
  TempDir root;
  root.write("sys/class/hwmon/hwmon0/name", "nvme\n");
  root.write("sys/class/hwmon/hwmon1/name", "  K10TEMP \n");
  root.write("sys/class/hwmon/hwmon10/name", "coretemp\n");
  root.mkdir("sys/class/hwmon/hwmon2");  // no name file
  root.write("sys/class/hwmon/hwmon3/name", "acpitz\n");
  root.write("sys/class/hwmon/other/name", "coretemp\n");  // not a hwmon* entry
  ScriptedRunner runner;
  EXPECT_EQ(findCPUHwmonDirs(runner.host(root.path())),
            (std::vector<std::string>{"/sys/class/hwmon/hwmon1", "/sys/class/hwmon/hwmon10",
                                      "/sys/class/hwmon/hwmon3"}));

  TempDir empty;  // no /sys/class/hwmon at all
  EXPECT_TRUE(findCPUHwmonDirs(runner.host(empty.path())).empty());
}

TEST(ReadCPUHwmonTempC, FirstPlausibleInput) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{{"temp1_input", "45500\n"}}, 45.5},
      {{{"temp1_input", "0\n"}, {"temp2_input", "45500\n"}}, 45.5},
      {{{"temp1_input", "200000\n"}, {"temp2_input", "38000"}}, 38.0},
      {{{"temp1_input", "250000"}, {"temp3_input", "61250"}}, 61.25},
      {{{"temp1_input", "-5000"}, {"temp2_input", "nan"}, {"temp3_input", "1e9"}}, std::nullopt},
      {{{"temp4_input", "45000"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    root.mkdir("sys/class/hwmon/hwmon0");
    for (const auto& [name, content] : c.files)
      root.write("sys/class/hwmon/hwmon0/" + name, content);
    ScriptedRunner runner;
    EXPECT_EQ(readCPUHwmonTempC(runner.host(root.path()), "/sys/class/hwmon/hwmon0"), c.want)
        << (c.files.empty() ? "" : c.files.front().second);
  }
}

TEST(CPUTemp, HwmonReadingRunsNoTool) {
  TempDir root;
  root.write("sys/class/hwmon/hwmon0/name", "nvme\n");
  root.write("sys/class/hwmon/hwmon0/temp1_input", "38000\n");
  root.write("sys/class/hwmon/hwmon1/name", "k10temp\n");
  root.write("sys/class/hwmon/hwmon1/temp1_input", "0\n");  // a CPU device without a reading
  root.write("sys/class/hwmon/hwmon2/name", "coretemp\n");
  root.write("sys/class/hwmon/hwmon2/temp1_input", "45500\n");
  ScriptedRunner runner;
  EXPECT_EQ(CPUTemp(runner.host(root.path()), std::nullopt), 45.5);
  EXPECT_TRUE(runner.keys().empty());
}

TEST(CPUTemp, SensorsScriptPerSystem) {
  struct Case {
    const char* hive;
    const std::string* script;
  };
  for (const auto& c : {Case{"no\n", &scripts::kSensors}, Case{"yes\n", &scripts::kHiveSensors}}) {
    TempDir root;
    ScriptedRunner runner;
    runner.onOutput(scripts::kHiveOS, c.hive).onOutput(*c.script, "45.5");
    EXPECT_EQ(CPUTemp(runner.host(root.path()), std::nullopt), 45.5) << c.hive;
    EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kHiveOS, *c.script}));
    EXPECT_EQ(runner.calls()[1].timeout, milliseconds(1000));
  }
}

TEST(CPUTemp, UnusableSensorsOutputFallsToThermalZones) {
  // Several lines, no number, out of window, NaN: none is a reading.
  for (const std::string out : {"52.0\n95.0", "N/A", "0", "200", "nan", "inf", ""}) {
    TempDir root;
    root.write("sys/class/thermal/thermal_zone0/type", "iwlwifi_1\n");
    root.write("sys/class/thermal/thermal_zone0/temp", "30000\n");
    root.write("sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
    root.write("sys/class/thermal/thermal_zone1/temp", "0\n");
    root.write("sys/class/thermal/thermal_zone10/type", "acpitz\n");
    root.write("sys/class/thermal/thermal_zone10/temp", "27800\n");
    root.write("sys/class/thermal/thermal_zone2/type", "cpu-thermal\n");
    root.write("sys/class/thermal/thermal_zone2/temp", "51000\n");
    ScriptedRunner runner;
    runner.onOutput(scripts::kHiveOS, "no").onOutput(scripts::kSensors, out);
    // zone0 is no CPU zone, zone1 reads 0, and zone10 sorts before zone2.
    EXPECT_EQ(CPUTemp(runner.host(root.path()), std::nullopt), 27.8) << out;
  }
}

TEST(CPUTempThermalZone, CPUZonesOnly) {
  TempDir root;
  root.write("sys/class/thermal/thermal_zone0/type", "CPU-therm\n");  // "cpu" is case-sensitive
  root.write("sys/class/thermal/thermal_zone0/temp", "40000\n");
  root.write("sys/class/thermal/thermal_zone1/type", "acpitz\n");
  root.write("sys/class/thermal/thermal_zone1/temp", "200000\n");
  root.mkdir("sys/class/thermal/thermal_zone2");  // no type file
  ScriptedRunner runner;
  EXPECT_FALSE(cpuTempThermalZone(runner.host(root.path())));
}

TEST(CPUTemp, AbsentWhenEverySourceIsMissing) {
  TempDir root;
  ScriptedRunner runner;
  EXPECT_FALSE(CPUTemp(runner.host(root.path()), std::nullopt));
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{scripts::kHiveOS, scripts::kSensors}));
}

}  // namespace
}  // namespace kolv::collect
