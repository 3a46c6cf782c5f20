#include "agent/metrics_exposition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "agent/identity.h"
#include "support/fakes.h"
#include "util/file.h"
#include "version/version.h"

namespace kolv::agent {
namespace {

using kolv::testing::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  const auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t countPrefix(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : linesOf(text)) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The format's own checker on a page; its complaints, or empty when it has none.
std::string promtoolComplaints(const std::string& page) {
  TempDir dir;
  dir.write("page.prom", page);
  const std::string out = dir.at("promtool.out");
  const std::string cmd = "promtool check metrics < '" + dir.at("page.prom") + "' > '" + out +
                          "' 2>&1; echo $? >> '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return "cannot run promtool";
  const std::string text = util::readFile(out).value_or("no output");
  return text == "0\n" ? "" : text;
}

// Two GPUs (the second passive, with no process and no hashrate), a CPU miner, two services, and
// names that need escaping.
BoardView busyRig() {
  MetricsSnapshot m;
  m.cpuName = "AMD Ryzen 5 5600X";
  m.cpuLoad = 42.5;
  m.cpuTemp = 61;
  m.cpuPower = 88.25;
  m.cpuHashrate = "12.34 KH/s";
  collect::GPUInfo a;
  a.name = "NVIDIA GeForce RTX 3080 \"OC\" \\ rev\nB";
  a.loadPct = 100;
  a.tempC = 65;
  a.powerW = 220.5;
  a.fanPct = 45;
  a.hashrate = "125.4 TH/s";
  collect::GPUInfo b;
  b.name = "NVIDIA GeForce RTX 3070";
  b.loadPct = 0;
  b.tempC = 40;
  m.gpus = {a, b};
  m.services = {
      {"alpha-miner", true, "", ""}, {"cron", false, "", ""}, {"alpha-miner", true, "", ""}};
  BoardView v;
  v.machine = "rig-07";
  v.report = std::make_shared<const MetricsSnapshot>(m);
  v.reportTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1718370000250));
  v.collectDuration = std::chrono::milliseconds(1500);
  v.connected = true;
  v.reconnects = 3;
  v.commands = 7;
  return v;
}

TEST(FormatExposition, EveryFigureInBaseUnitsWithEscapedLabels) {
  setAgentIdentity("v2.0.1", "digest");
  const std::string page = formatExposition(busyRig());
  const std::string gpu0 = R"({gpu="0",name="NVIDIA GeForce RTX 3080 \"OC\" \\ rev\nB"})";
  const std::string gpu1 = R"({gpu="1",name="NVIDIA GeForce RTX 3070"})";
  for (const std::string& line : {
           "kolv_agent_info{machine=\"rig-07\",version=\"v2.0.1\",build_date=\"" +
               std::string(version::BuildDate) + "\",variant=\"ubuntu\"} 1",
           std::string("kolv_backend_connected 1"),
           std::string("kolv_backend_reconnects_total 3"),
           std::string("kolv_commands_handled_total 7"),
           std::string("kolv_last_report_timestamp_seconds 1718370000.25"),
           std::string("kolv_report_collection_duration_seconds 1.5"),
           std::string("kolv_cpu_load_ratio 0.425"),
           std::string("kolv_cpu_temperature_celsius 61"),
           std::string("kolv_cpu_power_watts 88.25"),
           std::string("kolv_cpu_hashrate_hashes_per_second 12340"),
           "kolv_gpu_temperature_celsius" + gpu0 + " 65",
           "kolv_gpu_temperature_celsius" + gpu1 + " 40",
           "kolv_gpu_power_watts" + gpu0 + " 220.5",
           "kolv_gpu_utilization_ratio" + gpu0 + " 1",
           "kolv_gpu_utilization_ratio" + gpu1 + " 0",
           "kolv_gpu_fan_ratio" + gpu0 + " 0.45",
           "kolv_gpu_hashrate_hashes_per_second" + gpu0 + " 125400000000000",
           std::string("kolv_service_up{name=\"alpha-miner\"} 1"),
           std::string("kolv_service_up{name=\"cron\"} 0"),
           std::string("# TYPE kolv_backend_reconnects_total counter"),
           std::string("# TYPE kolv_gpu_temperature_celsius gauge"),
       }) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n---\n" << page;
  }
  // Figures the report left absent have no sample: the passive card has no fan, power or hashrate.
  EXPECT_EQ(countPrefix(page, "kolv_gpu_fan_ratio{"), 1u);
  EXPECT_EQ(countPrefix(page, "kolv_gpu_power_watts{"), 1u);
  EXPECT_EQ(countPrefix(page, "kolv_gpu_hashrate_hashes_per_second{"), 1u);
  // A repeated service would make the scraper refuse the page.
  EXPECT_EQ(countPrefix(page, "kolv_service_up{name=\"alpha-miner\"}"), 1u);
  EXPECT_EQ(promtoolComplaints(page), "");
}

TEST(FormatExposition, WatchdogSeriesOnlyWhileItRuns) {
  BoardView view;
  view.machine = "rig-07";
  EXPECT_EQ(countPrefix(formatExposition(view), "kolv_watchdog_"), 0u);
  view.watchdog = watchdog::Figures{2, 1, 75, std::nullopt};
  const std::string page = formatExposition(view);
  for (const char* line : {"kolv_watchdog_actions_total{action=\"restart\"} 2",
                           "kolv_watchdog_actions_total{action=\"reboot\"} 1",
                           "kolv_watchdog_below_floor_seconds{miner=\"gpu\"} 75",
                           "# TYPE kolv_watchdog_actions_total counter"}) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n---\n" << page;
  }
  // The CPU miner is not watched: no sample for it.
  EXPECT_EQ(countPrefix(page, "kolv_watchdog_below_floor_seconds{"), 1u);
  EXPECT_EQ(promtoolComplaints(page), "");
}

// What the miners' APIs said: per-GPU speeds and share counters under the GPU labels, and one
// series per API with its shares, whether it answered and what it is.
TEST(FormatExposition, MinerAPIFiguresAndShareCounters) {
  auto view = busyRig();
  auto snap = std::make_shared<MetricsSnapshot>(*view.report);
  snap->minerApi.gpus = {{61.2e6, 170, 1}, {std::nullopt, std::nullopt, std::nullopt}};
  snap->minerApi.miners = {{{"127.0.0.1", 4444}, "lolminer", "lolMiner 1.82", true, 230, 2},
                           {{"::1", 4028}, "teamredminer", "", false, std::nullopt, std::nullopt}};
  view.report = snap;
  const std::string page = formatExposition(view);
  const std::string gpu0 = R"({gpu="0",name="NVIDIA GeForce RTX 3080 \"OC\" \\ rev\nB"})";
  for (
      const std::string& line : {
          "kolv_gpu_api_hashrate_hashes_per_second" + gpu0 + " 61200000",
          "kolv_gpu_shares_accepted_total" + gpu0 + " 170",
          "kolv_gpu_shares_rejected_total" + gpu0 + " 1",
          std::string(
              R"(kolv_miner_info{dialect="lolminer",endpoint="127.0.0.1:4444",port="4444",version="lolMiner 1.82"} 1)"),
          std::string(R"(kolv_miner_api_up{dialect="lolminer",endpoint="127.0.0.1:4444"} 1)"),
          std::string(R"(kolv_miner_api_up{dialect="teamredminer",endpoint="[::1]:4028"} 0)"),
          std::string(
              R"(kolv_miner_shares_accepted_total{dialect="lolminer",endpoint="127.0.0.1:4444"} 230)"),
          std::string("# TYPE kolv_miner_shares_rejected_total counter"),
      }) {
    EXPECT_TRUE(hasLine(page, line)) << line << "\n---\n" << page;
  }
  EXPECT_EQ(countPrefix(page, "kolv_gpu_shares_accepted_total{"), 1u);
  EXPECT_EQ(countPrefix(page, "kolv_miner_shares_accepted_total{"), 1u);
  EXPECT_EQ(promtoolComplaints(page), "");
}

TEST(FormatExposition, SaysNothingAboutWhatWasNotGathered) {
  BoardView none;
  none.machine = "rig-07";
  const std::string before = formatExposition(none);
  EXPECT_TRUE(hasLine(before, "kolv_backend_connected 0"));
  EXPECT_TRUE(hasLine(before, "kolv_commands_handled_total 0"));
  EXPECT_EQ(before.find("kolv_last_report"), std::string::npos) << before;
  EXPECT_EQ(before.find("kolv_cpu_"), std::string::npos) << before;
  EXPECT_EQ(promtoolComplaints(before), "");

  // A bare rig: every reader fell back (no figures, no GPU, the "no services" placeholder, a
  // hashrate text that is not a speed).
  MetricsSnapshot bare;
  bare.cpuName = "N/A";
  bare.cpuHashrate = "n/a";
  bare.services = {{"N/A", false, "", ""}};
  BoardView v = none;
  v.report = std::make_shared<const MetricsSnapshot>(bare);
  const std::string page = formatExposition(v);
  EXPECT_EQ(countPrefix(page, "kolv_last_report_timestamp_seconds "), 1u);
  for (const char* family : {"kolv_cpu_", "kolv_gpu_", "kolv_service_up"}) {
    EXPECT_EQ(page.find(family), std::string::npos) << family << "\n" << page;
  }
  EXPECT_EQ(promtoolComplaints(page), "");
}

TEST(HashesPerSecond, TheReportsSpeedTexts) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"125.4 TH/s", 125.4e12},
      {"12.34 KH/s", 12340},
      {"980.0 H/s", 980},
      {"1.5 MH/s", 1.5e6},
      {"2 GH/s", 2e9},
      {"0.5 PH/s", 0.5e15},
      {"3 EH/s", 3e18},
      {"7kh/s", 7000},
      {" 1.0 th/s ", 1e12},
      {"", std::nullopt},
      {"TH/s", std::nullopt},
      {"12.3", std::nullopt},
      {"12.3 Sol/s", std::nullopt},
      {"-5 H/s", std::nullopt},
      {"1.2.3 H/s", std::nullopt},
      {"12 TH/s x", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = hashesPerSecond(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) EXPECT_DOUBLE_EQ(*got, *want) << text;
  }
}

}  // namespace
}  // namespace kolv::agent
