#include "agent/options.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

using Args = std::vector<std::string>;

TEST(ParseOptions, AcceptedForms) {
  struct Case {
    Args args;
    Options want;
    Args rest;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"-ws", "ws://h:1/agent"}, {"ws://h:1/agent", "", "", 0s}, {}},
      {{"-ws=ws://h:1/a=b"}, {"ws://h:1/a=b", "", "", 0s}, {}},
      {{"--token", "t1", "--machine=rig"}, {"", "rig", "t1", 0s}, {}},
      {{"-interval", "10"}, {"", "", "", 10s}, {}},
      {{"-interval=0"}, {"", "", "", 0s}, {}},
      {{"-interval", "0x10"}, {"", "", "", 16s}, {}},
      {{"-interval", "010"}, {"", "", "", 8s}, {}},
      {{"-interval", "1_000"}, {"", "", "", 1000s}, {}},
      {{"-interval", "+7"}, {"", "", "", 7s}, {}},
      // The value is the next argument even when it looks like an option.
      {{"-ws", "-token"}, {"-token", "", "", 0s}, {}},
      {{"-ws="}, {}, {}},
      {{"-ws", "a", "-ws", "b"}, {"b", "", "", 0s}, {}},
      // Parsing stops at the first non-option, a lone "-" and after "--".
      {{"-machine", "m", "run", "-ws", "x"}, {"", "m", "", 0s}, {"run", "-ws", "x"}},
      {{"-", "-ws", "x"}, {}, {"-", "-ws", "x"}},
      {{"--", "-ws", "x"}, {}, {"-ws", "x"}},
      {{"-token", "t", "--", "--"}, {"", "", "t", 0s}, {"--"}},
  };
  for (const auto& c : cases) {
    const auto r = parseOptions(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(r.exit) << r.output;
    EXPECT_EQ(r.options.ws, c.want.ws);
    EXPECT_EQ(r.options.machine, c.want.machine);
    EXPECT_EQ(r.options.token, c.want.token);
    EXPECT_EQ(r.options.interval, c.want.interval);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(ParseOptions, ErrorsPrintTheLineAndUsageAndExit2) {
  const std::pair<Args, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-ws", "a", "-verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-interval", "abc"}, R"(invalid value "abc" for flag -interval: parse error)"},
      {{"-interval=1.5"}, R"(invalid value "1.5" for flag -interval: parse error)"},
      {{"-interval", " 5"}, R"(invalid value " 5" for flag -interval: parse error)"},
      {{"-interval", ""}, R"(invalid value "" for flag -interval: parse error)"},
      {{"-interval", "08"}, R"(invalid value "08" for flag -interval: parse error)"},
      {{"-interval", "1__0"}, R"(invalid value "1__0" for flag -interval: parse error)"},
      {{"-interval=-5"}, R"(invalid value "-5" for flag -interval: must not be negative)"},
      {{"-interval", "-1"}, R"(invalid value "-1" for flag -interval: must not be negative)"},
      {{"-interval", "3000000000"},
       R"(invalid value "3000000000" for flag -interval: value out of range)"},
      {{"-interval", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -interval: value out of range)"},
      {{"-ws"}, "flag needs an argument: -ws"},
      {{"-machine", "m", "-interval"}, "flag needs an argument: -interval"},
      {{"---ws"}, "bad flag syntax: ---ws"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, line] : cases) {
    const auto r = parseOptions(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, line + "\n" + usageText());
  }
}

TEST(ParseOptions, MetricsListenTakesOnlyAValidAddress) {
  EXPECT_EQ(parseOptions({"-metrics-listen", "9100"}).options.metricsListen, "9100");
  EXPECT_EQ(parseOptions({}).options.updateKeysRequired, std::nullopt);
  EXPECT_EQ(parseOptions({"-update-keys-required"}).options.updateKeysRequired, true);
  EXPECT_EQ(parseOptions({"-update-keys-required=false"}).options.updateKeysRequired, false);
  EXPECT_EQ(parseOptions({"-metrics-listen=[::1]:9100"}).options.metricsListen, "[::1]:9100");
  const auto bad = parseOptions({"-metrics-listen", "rig:9100"});
  EXPECT_TRUE(bad.exit);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')),
            R"(invalid value "rig:9100" for flag -metrics-listen: the host must be a numeric IP )"
            R"(address (IPv6 in brackets) or localhost)");
}

TEST(ParseOptions, MinerAPITakesOnlyAValidSetting) {
  for (const char* ok : {"off", "on", "127.0.0.1:4067", "lolminer@127.0.0.1:4444,[::1]:4028"})
    EXPECT_EQ(parseOptions({"-miner-api", ok}).options.minerApi, ok);
  const auto bad = parseOptions({"-miner-api", "cgminer@127.0.0.1:4028"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')),
            R"(invalid value "cgminer@127.0.0.1:4028" for flag -miner-api: unknown miner API )"
            R"(dialect "cgminer")");
  for (const char* wrong : {"rig.local:4444", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000"})
    EXPECT_EQ(parseOptions({"-miner-api", wrong}).status, 2) << wrong;
}

TEST(ParseOptions, HelpPrintsUsageAndExits0) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-ws", "x", "-h"}}) {
    const auto r = parseOptions(args);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, usageText());
  }
  // Parsing stops before a later -h.
  EXPECT_FALSE(parseOptions({"run", "-h"}).exit);
}

TEST(ParseOptions, PrintMetricsSwitch) {
  struct Case {
    Args args;
    bool want;
    std::chrono::seconds interval;
    Args rest;
  };
  const Case cases[] = {
      {{}, false, 0s, {}},
      {{"-print-metrics"}, true, 0s, {}},
      {{"--print-metrics", "-interval", "3"}, true, 3s, {}},
      {{"-print-metrics=false"}, false, 0s, {}},
      {{"-print-metrics=T"}, true, 0s, {}},
      {{"-print-metrics=true", "-print-metrics=0"}, false, 0s, {}},
      // A switch never takes the next argument as its value.
      {{"-print-metrics", "false"}, true, 0s, {"false"}},
  };
  for (const auto& c : cases) {
    const auto r = parseOptions(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(r.exit) << r.output;
    EXPECT_EQ(r.options.printMetrics, c.want);
    EXPECT_EQ(r.options.interval, c.interval);
    EXPECT_EQ(r.rest, c.rest);
  }
  const auto bad = parseOptions({"-print-metrics=yes"});
  EXPECT_TRUE(bad.exit);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output,
            "invalid boolean value \"yes\" for -print-metrics: parse error\n" + usageText());
}

TEST(ParseOptions, UsageListing) {
  EXPECT_EQ(usageText(),
            "Usage of kolv-agent:\n"
            "  -interval int\n"
            "    \tmetrics interval seconds (по умолчанию 5с)\n"
            "  -machine string\n"
            "    \tmachine name (по умолчанию hostname)\n"
            "  -metrics-listen string\n"
            "    \tserve the last report for Prometheus at http://ADDR/metrics (a port alone: on "
            "127.0.0.1; default off)\n"
            "  -miner-api string\n"
            "    \tminer APIs to read hashrates and shares from: off, on (default: the rig's own "
            "miners, found on loopback) or a list of [dialect@]host:port\n"
            "  -print-metrics\n"
            "    \tcollect the metrics once, print them as indented JSON and exit (no "
            "registration, no connection)\n"
            "  -token string\n"
            "    \tauth token (по умолчанию QUON_AGENT_TOKEN или anon-auth)\n"
            "  -update-keys-required\n"
            "    \trefuse every agent update while no update key is configured (recommended for "
            "signed fleets)\n"
            "  -watchdog\n"
            "    \tturn the local watchdog on (restarts a stalled miner, reboots a rig that lost a "
            "GPU)\n"
            "  -watchdog-cpu-min hashrate\n"
            "    \twatchdog: the CPU miner's least hashrate (e.g. \"5 kH/s\")\n"
            "  -watchdog-gpu-min hashrate\n"
            "    \twatchdog: the GPU miner's least hashrate, summed over the GPUs (e.g. \"120 "
            "MH/s\")\n"
            "  -watchdog-grace duration\n"
            "    \twatchdog: no action this long after boot and after the miner starts (default "
            "10m)\n"
            "  -watchdog-max-restarts int\n"
            "    \twatchdog: at most this many miner restarts an hour (default 3)\n"
            "  -watchdog-pause duration\n"
            "    \tpause the running agent's watchdog for this long (e.g. 2h; 0 resumes it) and "
            "exit; run as root\n"
            "  -watchdog-reboot-after duration\n"
            "    \twatchdog: reboot when still below this long after the first restart (default "
            "15m; 0: never)\n"
            "  -watchdog-reboot-interval duration\n"
            "    \twatchdog: the least time between two reboots (default 60m)\n"
            "  -watchdog-restart-after duration\n"
            "    \twatchdog: restart the miner after this long below its floor (default 5m)\n"
            "  -ws string\n"
            "    \tWS endpoint (пример: ws://<backend>:4545/agent)\n");
}

}  // namespace
}  // namespace kolv::agent
