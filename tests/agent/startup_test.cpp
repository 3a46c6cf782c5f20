#include "agent/startup.h"

#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <map>

#include "agent/identity.h"
#include "agent/self_digest.h"
#include "executil/run.h"
#include "support/fakes.h"
#include "support/http_test_server.h"
#include "util/file.h"
#include "util/log.h"
#include "util/sha256.h"
#include "version/version.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

using kolv::testing::HttpRequest;
using kolv::testing::HttpResponse;
using kolv::testing::HttpTestServer;
using kolv::testing::LogCapture;
using kolv::testing::TempDir;

// A start-up world in temporary folders: $HOME, the working directory, a host name, a recorded
// dependency check and a registrar that records its calls.
struct World {
  TempDir home;
  TempDir work;
  std::map<std::string, std::string> env;
  bool withHome = true;
  std::string hostname = "host-rig";
  std::vector<std::pair<std::string, std::string>> registered;  // (wsURL, machine)
  RegisterResult answer = RegisterResult{"", "register status 500"};
  std::function<RegisterResult(const std::string&, const std::string&)> registrar;
  std::string stderrText;
  int depsChecks = 0;
  int printStatus = 0;
  std::vector<std::string> printedWithDigest;  // the identity's digest at each -print-metrics run

  StartupDeps deps(std::vector<std::string> args) {
    StartupDeps d;
    d.args = std::move(args);
    auto vars = env;
    if (withHome) vars["HOME"] = home.path();
    d.env = [vars](const char* name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    d.workDir = work.path();
    d.hostname = [this] { return hostname; };
    d.selfDigest = [] { return std::string("digest-of-self"); };
    d.checkDependencies = [this] {
      ++depsChecks;
      util::logf("(dependency check)");
    };
    d.registrar = [this](const std::string& ws, const std::string& machine) {
      registered.emplace_back(ws, machine);
      return registrar ? registrar(ws, machine) : answer;
    };
    d.stderrOut = [this](std::string_view s) { stderrText += s; };
    d.printMetrics = [this] {
      printedWithDigest.push_back(agentSelfSHA256());
      return printStatus;
    };
    return d;
  }

  std::optional<Config> run(std::vector<std::string> args, int* status = nullptr) {
    int ignored = -1;
    return runStartup(deps(std::move(args)), status ? status : &ignored);
  }

  void homeFile(const std::string& json) const { home.write(".kolv/kolv-agent.json", json); }
  void workFile(const std::string& json) const { work.write("kolv-agent.json", json); }
  std::optional<std::string> saved() const {
    return util::readFile(home.at(".kolv/kolv-agent.json"));
  }
};

TEST(Startup, PrecedenceOptionEnvironmentWorkFileHomeFileDefault) {
  // One row per setting and combination of sources; "-" means the source does not give it.
  struct Row {
    const char* key;  // option name, config key
    const char* envName;
    const char* opt;
    const char* env;
    const char* work;
    const char* home;
    const char* want;
  };
  const Row rows[] = {
      {"ws", "QUON_AGENT_WS", "ws://opt/agent", "ws://env/agent", "ws://work/agent",
       "ws://home/agent", "ws://opt/agent"},
      {"ws", "QUON_AGENT_WS", "-", "ws://env/agent", "ws://work/agent", "ws://home/agent",
       "ws://env/agent"},
      {"ws", "QUON_AGENT_WS", "-", "-", "ws://work/agent", "ws://home/agent", "ws://work/agent"},
      {"ws", "QUON_AGENT_WS", "-", "-", "-", "ws://home/agent", "ws://home/agent"},
      {"ws", "QUON_AGENT_WS", "-", "-", "-", "-", "<default>"},
      {"token", "QUON_AGENT_TOKEN", "opt-t", "env-t", "work-t", "home-t", "opt-t"},
      {"token", "QUON_AGENT_TOKEN", "-", "env-t", "work-t", "home-t", "env-t"},
      {"token", "QUON_AGENT_TOKEN", "-", "-", "work-t", "home-t", "work-t"},
      {"token", "QUON_AGENT_TOKEN", "-", "-", "-", "home-t", "home-t"},
      {"machine", "QUON_AGENT_MACHINE", "opt-m", "env-m", "work-m", "home-m", "opt-m"},
      {"machine", "QUON_AGENT_MACHINE", "-", "env-m", "work-m", "home-m", "env-m"},
      {"machine", "QUON_AGENT_MACHINE", "-", "-", "work-m", "home-m", "work-m"},
      {"machine", "QUON_AGENT_MACHINE", "-", "-", "-", "home-m", "home-m"},
      {"machine", "QUON_AGENT_MACHINE", "-", "-", "-", "-", "host-rig"},
      {"machine", "QUON_AGENT_MACHINE", "", "", "", "", "host-rig"},  // empty texts everywhere
      {"interval", "QUON_AGENT_INTERVAL", "11", "12", "13", "14", "11"},
      {"interval", "QUON_AGENT_INTERVAL", "0", "12", "13", "14", "12"},
      {"interval", "QUON_AGENT_INTERVAL", "-", "12x", "13", "14", "12"},
      {"interval", "QUON_AGENT_INTERVAL", "-", "zero", "13", "14", "13"},
      {"interval", "QUON_AGENT_INTERVAL", "-", "-", "-", "14", "14"},
      {"interval", "QUON_AGENT_INTERVAL", "-", "-", "-", "0", "5"},
      {"interval", "QUON_AGENT_INTERVAL", "-", "-", "-", "-", "5"},
  };
  for (const auto& r : rows) {
    World w;
    w.answer = {"registered-token", ""};
    const bool isInt = std::string(r.key) == "interval";
    const auto fileJSON = [&](const char* v) {
      return std::string("{\"") + r.key + "\":" + (isInt ? v : "\"" + std::string(v) + "\"") + "}";
    };
    std::vector<std::string> args;
    if (std::string(r.opt) != "-") args = {std::string("-") + r.key, r.opt};
    if (std::string(r.env) != "-") w.env[r.envName] = r.env;
    if (std::string(r.work) != "-") w.workFile(fileJSON(r.work));
    if (std::string(r.home) != "-") w.homeFile(fileJSON(r.home));

    const auto s = w.run(args);
    ASSERT_TRUE(s);
    const std::string key = r.key;
    std::string got = key == "ws"        ? s->ws
                      : key == "token"   ? s->token
                      : key == "machine" ? s->machine
                                         : std::to_string(s->interval.count());
    const std::string want = std::string(r.want) == "<default>" ? defaultEndpoint() : r.want;
    SCOPED_TRACE(key + " opt=" + r.opt + " env=" + r.env + " work=" + r.work + " home=" + r.home);
    EXPECT_EQ(got, want);
  }
}

TEST(Startup, FirstStartRegistersAndPinsEveryValue) {
  World w;
  w.answer = {"fresh-token", ""};
  LogCapture logs;
  const auto s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ws, defaultEndpoint());
  EXPECT_EQ(s->machine, "host-rig");
  EXPECT_EQ(s->interval, 5s);
  EXPECT_EQ(s->token, "fresh-token");
  EXPECT_EQ(w.registered,
            (std::vector<std::pair<std::string, std::string>>{{defaultEndpoint(), "host-rig"}}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Checking dependencies for monitoring...",
                                                    "(dependency check)",
                                                    "✓ Registered and saved config for host-rig"}));
  EXPECT_EQ(w.saved(), encodeConfig({defaultEndpoint(), "fresh-token", "host-rig", 5s}));
}

TEST(Startup, FailedRegistrationSavesThePlaceholder) {
  World w;
  w.hostname = "";
  LogCapture logs;
  const auto s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "anon-auth");
  EXPECT_EQ(s->machine, "agent-unknown");
  EXPECT_EQ(logs.lines().back(), "WARNING: Registration failed: register status 500");
  EXPECT_EQ(w.saved(), encodeConfig({defaultEndpoint(), "anon-auth", "agent-unknown", 5s}));
}

TEST(Startup, ConfiguredTokenSkipsRegistration) {
  World w;
  const std::string file = encodeConfig({"ws://backend:4545/agent", "real-token", "rig-9", 30s});
  w.homeFile(
      R"({"ws":"ws://backend:4545/agent","token":"real-token","machine":"rig-9","interval":30})");
  LogCapture logs;
  const auto s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(w.registered.empty());
  EXPECT_EQ(s->token, "real-token");
  EXPECT_EQ(s->interval, 30s);
  EXPECT_TRUE(logs.contains("✓ Using configured token for machine rig-9"));
  EXPECT_EQ(w.saved(), file);
}

// The token and root commands cross a plain ws:// connection in the clear: one warning at start-up
// for a backend off the rig, none for loopback or wss.
TEST(Startup, PlainEndpointOffTheRigIsWarnedAbout) {
  const struct {
    const char* ws;
    bool warned;
  } cases[] = {
      {"ws://backend.example:4545/agent", true}, {"ws://user:pa55@10.1.2.3:4545/agent", true},
      {"ws://127.0.0.1:4545/agent", false},      {"ws://127.8.9.10/agent", false},
      {"ws://LocalHost:4545/agent", false},      {"ws://[::1]:4545/agent", false},
      {"wss://backend.example/agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws);
    World w;
    w.homeFile(R"({"token":"real-token"})");
    LogCapture logs;
    ASSERT_TRUE(w.run({"-ws", c.ws}));
    size_t warnings = 0;
    for (const auto& line : logs.lines()) {
      if (line.rfind("WARNING: the backend endpoint ", 0) != 0) continue;
      ++warnings;
      EXPECT_NE(line.find("use wss://"), std::string::npos) << line;
      EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, c.warned ? 1u : 0u);
  }
}

TEST(Startup, MetricsListenerAddressIsOffUnlessSetAndOnlyTheFilesValueIsSaved) {
  struct Row {
    const char* opt;
    const char* env;
    const char* file;  // in the home file
    const char* want;  // the resolved address, or "-" for off
    bool warned;
  };
  const Row rows[] = {
      {"-", "-", "-", "-", false},
      {"9100", "0.0.0.0:9200", ":9300", "127.0.0.1:9100", false},
      {"-", "0.0.0.0:9200", ":9300", "0.0.0.0:9200", false},
      {"-", "-", ":9300", "127.0.0.1:9300", false},
      // A bad variable or file value leaves the listener off with a warning; the agent runs on.
      {"-", "rig.example:1", ":9300", "-", true},
      {"-", "-", "nine", "-", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("opt=") + r.opt + " env=" + r.env + " file=" + r.file);
    World w;
    std::string home = R"({"token":"real-token")";
    if (std::string(r.file) != "-") home += std::string(R"(,"metricsListen":")") + r.file + "\"";
    w.homeFile(home + "}");
    if (std::string(r.env) != "-") w.env["KOLV_METRICS_LISTEN"] = r.env;
    std::vector<std::string> args;
    if (std::string(r.opt) != "-") args = {"-metrics-listen", r.opt};
    LogCapture logs;
    const auto s = w.run(args);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->metricsAddress ? s->metricsAddress->string() : "-", r.want);
    size_t warnings = 0;
    for (const auto& line : logs.lines()) {
      if (line.rfind("WARNING: Metrics endpoint not started: invalid address ", 0) == 0) ++warnings;
    }
    EXPECT_EQ(warnings, r.warned ? 1u : 0u);
    // The saved file keeps what the owner wrote there and gains nothing from an option or variable.
    Config saved;
    decodeConfig(w.saved().value_or(""), &saved);
    EXPECT_EQ(saved.metricsListen, std::string(r.file) == "-" ? "" : r.file);
  }
}

TEST(Startup, WatchdogSettingsComeFromEverySourceAndOnlyTheFilesObjectIsSaved) {
  World w;
  w.homeFile(R"({"token":"real-token","watchdog":{"enabled":true,"gpuMin":"100 MH/s"}})");
  w.workFile(R"({"watchdog":{"GPUMIN":"200 MH/s"}})");
  w.env["KOLV_WATCHDOG_RESTART_AFTER"] = "90s";
  auto s = w.run({"-watchdog-grace", "1m"});
  ASSERT_TRUE(s && s->watchdogSettings);
  EXPECT_EQ(s->watchdogSettings->gpuMin, 200e6);
  EXPECT_EQ(s->watchdogSettings->restartAfter, 90s);
  EXPECT_EQ(s->watchdogSettings->grace, 1min);
  EXPECT_EQ(s->watchdogSettings->rebootAfter, 15min);
  Config saved;
  decodeConfig(w.saved().value_or(""), &saved);
  EXPECT_EQ(saved.watchdog.dump(), R"({"enabled":true,"GPUMIN":"200 MH/s"})");

  // A bad value leaves the watchdog off, names the setting, and the agent runs on.
  w.env["KOLV_WATCHDOG_GPU_MIN"] = "fast";
  LogCapture logs;
  s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->watchdogSettings);
  EXPECT_THAT(logs.lines(),
              ::testing::Contains(::testing::StartsWith(
                  "ERROR: watchdog not started: KOLV_WATCHDOG_GPU_MIN \"fast\": not a hashrate")));

  // On the command line it is an option error; switched off, it is off whatever the files say.
  int status = 0;
  EXPECT_FALSE(w.run({"-watchdog-gpu-min", "fast"}, &status));
  EXPECT_EQ(status, 2);
  w.env.erase("KOLV_WATCHDOG_GPU_MIN");
  s = w.run({"-watchdog=false"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->watchdogSettings);
}

// Whether updates need a key: option, variable, files, default no; a variable that is neither yes
// nor no means yes (with a warning), and only the files' value is saved back.
TEST(Startup, UpdateKeysRequiredTakesTheFirstSourceThatHasIt) {
  struct Row {
    const char* opt;   // "-": not given
    const char* env;   // "-": unset
    const char* file;  // JSON value in the home file, "-": none
    bool want;
    bool warned;
  };
  const Row rows[] = {
      {"-", "-", "-", false, false},        {"-", "-", "true", true, false},
      {"-", "0", "true", false, false},     {"-", "1", "false", true, false},
      {"-", "yes", "-", true, false},       {"-", "perhaps", "false", true, true},
      {"false", "1", "true", false, false}, {"true", "off", "-", true, false},
      {"-", "-", "\"yes\"", false, false},  // not a JSON boolean: ignored
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("opt=") + r.opt + " env=" + r.env + " file=" + r.file);
    World w;
    std::string home = R"({"token":"real-token")";
    if (std::string(r.file) != "-") home += std::string(R"(,"updateKeysRequired":)") + r.file;
    w.homeFile(home + "}");
    if (std::string(r.env) != "-") w.env["KOLV_UPDATE_KEYS_REQUIRED"] = r.env;
    std::vector<std::string> args;
    if (std::string(r.opt) != "-") args = {std::string("-update-keys-required=") + r.opt};
    LogCapture logs;
    const auto s = w.run(args);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->requireUpdateKeys, r.want);
    size_t warnings = 0;
    for (const auto& line : logs.lines())
      if (line.rfind("WARNING: KOLV_UPDATE_KEYS_REQUIRED=", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, r.warned ? 1u : 0u);
    Config saved;
    decodeConfig(w.saved().value_or(""), &saved);
    const std::string file = r.file;
    EXPECT_EQ(saved.updateKeysRequired, file == "true"    ? std::optional<bool>(true)
                                        : file == "false" ? std::optional<bool>(false)
                                                          : std::nullopt);
  }
}

TEST(Startup, PlaceholderTokenOptionRegistersAnyway) {
  World w;
  w.homeFile(R"({"token":"real-token","machine":"rig"})");
  w.answer = {"new-token", ""};
  const auto s = w.run({"-token", "anon-auth"});
  ASSERT_TRUE(s);
  EXPECT_EQ(w.registered.size(), 1u);
  EXPECT_EQ(s->token, "new-token");
}

TEST(Startup, WorkingDirectoryFileOverridesOnlyItsKeysAndIsNeverWritten) {
  World w;
  w.homeFile(R"({"ws":"ws://home/agent","token":"home-token","machine":"home-rig","interval":8})");
  w.workFile(R"({"machine":"work-rig"})");
  const auto s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ws, "ws://home/agent");
  EXPECT_EQ(s->token, "home-token");
  EXPECT_EQ(s->machine, "work-rig");
  EXPECT_EQ(s->interval, 8s);
  EXPECT_EQ(util::readFile(w.work.at("kolv-agent.json")), R"({"machine":"work-rig"})");
  EXPECT_EQ(w.saved(), encodeConfig({"ws://home/agent", "home-token", "work-rig", 8s}));
}

TEST(Startup, WithoutHomeNothingIsSaved) {
  World w;
  w.withHome = false;
  w.answer = {"lost-token", ""};
  const auto s = w.run({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "lost-token");
  DIR* d = ::opendir(w.home.path().c_str());
  ASSERT_NE(d, nullptr);
  int n = 0;
  while (const dirent* e = ::readdir(d))
    n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  EXPECT_EQ(n, 0);
}

TEST(Startup, OptionErrorsAndHelpEndBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c :
       {Case{{"-h"}, 0}, Case{{"-help"}, 0}, Case{{"-bogus"}, 2}, Case{{"-interval", "-3"}, 2}}) {
    World w;
    setAgentIdentity("", "");
    LogCapture logs;
    int status = -1;
    EXPECT_FALSE(w.run(c.args, &status));
    EXPECT_EQ(status, c.status);
    EXPECT_NE(w.stderrText.find("Usage of kolv-agent:\n"), std::string::npos);
    EXPECT_EQ(w.depsChecks, 0);
    EXPECT_TRUE(w.registered.empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(w.saved());
    // The identity is taken before the options are read.
    EXPECT_EQ(agentSelfVersion(), version::Version);
    EXPECT_EQ(agentSelfSHA256(), "digest-of-self");
  }
}

TEST(Startup, PrintMetricsPrintsOnceAndEndsWithItsStatus) {
  for (const int printStatus : {0, 1}) {
    World w;
    w.printStatus = printStatus;
    w.homeFile(R"({"ws":"ws://h:1/agent","token":"t","machine":"m","interval":9})");
    LogCapture logs;
    int status = -1;
    EXPECT_FALSE(w.run({"-print-metrics", "-machine", "other"}, &status));
    EXPECT_EQ(status, printStatus);
    // The payload carries the digest, so it is taken before the print.
    EXPECT_EQ(w.printedWithDigest, std::vector<std::string>{"digest-of-self"});
    EXPECT_EQ(w.depsChecks, 0);
    EXPECT_TRUE(w.registered.empty());
    EXPECT_TRUE(w.stderrText.empty());
    EXPECT_EQ(w.saved(), R"({"ws":"ws://h:1/agent","token":"t","machine":"m","interval":9})");
  }
}

TEST(Startup, RealRegistrationNeverLogsTheToken) {
  HttpTestServer server([](const HttpRequest&) {
    return HttpResponse::text(200, R"({"ok":true,"token":"s3cret-t0ken"})");
  });
  World w;
  w.registrar = httpRegister;
  LogCapture logs;
  const auto s = w.run({"-ws", "ws://" + server.hostPort() + "/agent", "-machine", "rig-5"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, "s3cret-t0ken");
  EXPECT_TRUE(logs.contains("✓ Registered and saved config for rig-5"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret-t0ken"), std::string::npos);
  EXPECT_NE(w.saved()->find("\"token\": \"s3cret-t0ken\""), std::string::npos);
}

TEST(SelfDigest, MatchesAnIndependentTool) {
  TempDir tmp;
  EXPECT_EQ(util::fileSHA256(tmp.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::fileSHA256(tmp.at("missing")), "");
  EXPECT_EQ(util::fileSHA256(tmp.path()), "");  // a directory cannot be read

  const auto r = executil::Run(std::nullopt, std::chrono::seconds(30), "sha256sum",
                               {"/proc/" + std::to_string(::getpid()) + "/exe"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(computeSelfSHA256(), r.output.substr(0, 64));
}

}  // namespace
}  // namespace kolv::agent
