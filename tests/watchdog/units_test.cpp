#include "watchdog/units.h"

#include <gtest/gtest.h>

#include "watchdog/settings.h"

using namespace kolv::watchdog;
using namespace std::chrono_literals;

namespace {

TEST(Units, Durations) {
  const std::vector<std::pair<const char*, std::optional<std::chrono::seconds>>> cases = {
      {"90s", 90s},        {"5m", 300s},  {"1h30m", 5400s},
      {"1h30m15s", 5415s}, {"300", 300s}, {" 2h ", 7200s},
      {"0", 0s},           {"0s", 0s},    {"", {}},
      {"5", 5s},           {"5x", {}},    {"m", {}},
      {"5m1h", {}},        {"1h1h", {}},  {"-5m", {}},
      {"1.5h", {}},        {"5 m", {}},   {"99999999999999", {}},
      {"100000h", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDuration(text), want) << text;
}

TEST(Units, Hashrates) {
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"120 MH/s", 120e6}, {"5 kH/s", 5e3},        {"5KH/s", 5e3},
      {"42 TH/s", 42e12},  {"1000", 1000},         {"0", 0},
      {"12.5", 12.5},      {"61.20 MH/s", 61.2e6}, {"", {}},
      {"fast", {}},        {"120 MB/s", {}},       {"-5", {}},
      {"MH/s", {}},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parseHashrate(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) EXPECT_DOUBLE_EQ(*got, *want) << text;
  }
  EXPECT_EQ(formatHashrate(120e6), "120 MH/s");
  EXPECT_EQ(formatHashrate(61.2e6), "61.2 MH/s");
  EXPECT_EQ(formatHashrate(0), "0 H/s");
  EXPECT_EQ(formatHashrate(5120), "5.12 kH/s");
  EXPECT_EQ(formatHashrate(42e12), "42 TH/s");
}

TEST(Settings, PrecedenceAndRefusals) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  const auto file = kolv::wire::ordered_json::parse(
      R"({"Enabled": true, "gpuMin": "100 MH/s", "restartAfter": 120, "maxRestarts": 5})");
  std::string err;
  OptionTexts opt{};
  opt[1] = "200 MH/s";
  auto s = resolveSettings(
      opt, env({{"KOLV_WATCHDOG_GPU_MIN", "150 MH/s"}, {"KOLV_WATCHDOG_REBOOT_AFTER", "0"}}), file,
      &err);
  ASSERT_TRUE(s) << err;
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->gpuMin, 200e6);  // option over variable over file
  EXPECT_FALSE(s->cpuMin);
  EXPECT_EQ(s->restartAfter, 120s);  // a file's number is seconds
  EXPECT_EQ(s->rebootAfter, 0s);
  EXPECT_EQ(s->grace, 10min);
  EXPECT_EQ(s->maxRestartsPerHour, 5);

  // Defaults: off, nothing watched.
  s = resolveSettings(OptionTexts{}, env({}), kolv::wire::ordered_json::object(), &err);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings{});

  // Each refusal names the setting as the owner wrote it.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> bad = {
      {{{"KOLV_WATCHDOG_GPU_MIN", "fast"}}, "KOLV_WATCHDOG_GPU_MIN \"fast\": not a hashrate"},
      {{{"KOLV_WATCHDOG", "maybe"}}, "KOLV_WATCHDOG \"maybe\""},
      {{{"KOLV_WATCHDOG_RESTART_AFTER", "0"}},
       "KOLV_WATCHDOG_RESTART_AFTER \"0\": must be more than 0"},
      {{{"KOLV_WATCHDOG_GRACE", "10 minutes"}},
       "KOLV_WATCHDOG_GRACE \"10 minutes\": not a duration"},
      {{{"KOLV_WATCHDOG_MAX_RESTARTS", "-1"}}, "KOLV_WATCHDOG_MAX_RESTARTS"},
  };
  for (const auto& [vars, want] : bad) {
    err.clear();
    EXPECT_FALSE(
        resolveSettings(OptionTexts{}, env(vars), kolv::wire::ordered_json::object(), &err));
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
  err.clear();
  EXPECT_FALSE(resolveSettings(OptionTexts{}, env({}),
                               kolv::wire::ordered_json::parse(R"({"rebootInterval": "soon"})"),
                               &err));
  EXPECT_NE(err.find("\"rebootInterval\" of \"watchdog\""), std::string::npos) << err;
}

}  // namespace
