#include "agent/config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <map>

#include "support/fakes.h"
#include "util/file.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

using kolv::testing::TempDir;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(DecodeConfig, LenientRules) {
  const Config base{"ws://base/agent", "base-token", "base-rig", 7s};
  struct Case {
    const char* text;
    Config want;
  };
  const Case cases[] = {
      {R"({"ws":"ws://a/agent","token":"t","machine":"m","interval":9})",
       {"ws://a/agent", "t", "m", 9s}},
      // Key names match regardless of letter case, Unicode folding included.
      {R"({"WS":"A","Token":"B","MACHINE":"C","InTeRvAl":3})", {"A", "B", "C", 3s}},
      {"{\"to\xE2\x84\xAA"
       "en\":\"kelvin\",\"w\xC5\xBF\":\"long-s\"}",
       {"long-s", "kelvin", "base-rig", 7s}},
      // Unknown keys are ignored; a present empty text replaces the value.
      {R"({"extra":{"x":[1,2]},"machine":""})", {"ws://base/agent", "base-token", "", 7s}},
      // A wrong-typed value is skipped while the other keys apply.
      {R"({"ws":5,"token":"t2","machine":null,"interval":"9"})",
       {"ws://base/agent", "t2", "base-rig", 7s}},
      {R"({"interval":2.5,"machine":"m2"})", {"ws://base/agent", "base-token", "m2", 7s}},
      {R"({"interval":5.0})", base},
      {R"({"interval":1e3})", base},
      {R"({"interval":true})", base},
      {R"({"interval":18446744073709551615})", base},
      {R"({"interval":-3})", {"ws://base/agent", "base-token", "base-rig", -3s}},
      // Of two spellings of one key, the later one wins.
      {R"({"ws":"first","WS":"second"})", {"second", "base-token", "base-rig", 7s}},
      {R"({"WS":"first","ws":"second"})", {"second", "base-token", "base-rig", 7s}},
      // Text that is not valid JSON, or not an object, changes nothing.
      {R"({"ws":"half",)", base},
      {R"({"ws":"a"} trailing)", base},
      {R"(["ws","a"])", base},
      {"null", base},
      {"", base},
  };
  for (const auto& c : cases) {
    Config cfg = base;
    decodeConfig(c.text, &cfg);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cfg.ws, c.want.ws);
    EXPECT_EQ(cfg.token, c.want.token);
    EXPECT_EQ(cfg.machine, c.want.machine);
    EXPECT_EQ(cfg.interval, c.want.interval);
  }
}

TEST(LoadConfig, IntervalFromEnvironmentAndFiles) {
  struct Case {
    const char* fileInterval;  // nullptr: no file
    const char* env;           // nullptr: unset
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, nullptr, 5},  {nullptr, "10", 10}, {nullptr, "10abc", 10},
      {nullptr, "  12s", 12}, {nullptr, "+3", 3},  {nullptr, "abc", 5},
      {nullptr, "0", 5},      {nullptr, "-4", 5},  {nullptr, "", 5},
      {"7", nullptr, 7},      {"7", "abc", 7},     {"7", "0", 7},
      {"7", "-4", 7},         {"7", "x10", 7},     {"7", "99999999999999999999", 7},
      {"7", "20", 20},        {"0", nullptr, 5},   {"-3", nullptr, 5},
      {"\"9\"", nullptr, 5},  {"4.0", nullptr, 5}, {"-3", "2", 2},
  };
  for (const auto& c : cases) {
    TempDir home;
    TempDir work;
    if (c.fileInterval)
      home.write(".kolv/kolv-agent.json", std::string(R"({"interval":)") + c.fileInterval + "}");
    std::map<std::string, std::string> vars;
    if (c.env) vars["QUON_AGENT_INTERVAL"] = c.env;
    const Config cfg = loadConfig(home.path(), work.path(), envOf(vars));
    EXPECT_EQ(cfg.interval.count(), c.want)
        << "file " << (c.fileInterval ? c.fileInterval : "-") << " env " << (c.env ? c.env : "-");
  }
}

TEST(LoadConfig, LayersHomeThenWorkingDirectoryThenEnvironment) {
  TempDir home;
  TempDir work;
  home.write(".kolv/kolv-agent.json",
             R"({"ws":"ws://home/agent","token":"home-token","machine":"home-rig","interval":8})");
  const std::string workFile = work.write("kolv-agent.json", R"({"machine":"work-rig"})");

  Config cfg = loadConfig(home.path(), work.path(), envOf({}));
  EXPECT_EQ(cfg.ws, "ws://home/agent");
  EXPECT_EQ(cfg.token, "home-token");
  EXPECT_EQ(cfg.machine, "work-rig");
  EXPECT_EQ(cfg.interval, 8s);

  // Empty variables count as absent; set ones win over both files.
  cfg = loadConfig(home.path(), work.path(),
                   envOf({{"QUON_AGENT_WS", ""},
                          {"QUON_AGENT_TOKEN", "env-token"},
                          {"QUON_AGENT_MACHINE", "env-rig"}}));
  EXPECT_EQ(cfg.ws, "ws://home/agent");
  EXPECT_EQ(cfg.token, "env-token");
  EXPECT_EQ(cfg.machine, "env-rig");

  // Without a home directory only the working-directory file is read.
  cfg = loadConfig(std::nullopt, work.path(), envOf({}));
  EXPECT_EQ(cfg.ws, "");
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.machine, "work-rig");
  EXPECT_EQ(cfg.interval, 5s);

  // A directory in place of a file, or an unreadable path, is ignored.
  TempDir odd;
  odd.mkdir(".kolv/kolv-agent.json");
  cfg = loadConfig(odd.path(), odd.at("missing"), envOf({}));
  EXPECT_EQ(cfg.machine, "");
  EXPECT_EQ(cfg.interval, 5s);
}

TEST(EncodeConfig, FieldOrderTwoSpacesNoFinalLineFeed) {
  EXPECT_EQ(encodeConfig({"ws://h:4545/agent", "tok", "rig <1> & \"2\"", 5s}),
            "{\n"
            "  \"ws\": \"ws://h:4545/agent\",\n"
            "  \"token\": \"tok\",\n"
            "  \"machine\": \"rig \\u003c1\\u003e \\u0026 \\\"2\\\"\",\n"
            "  \"interval\": 5\n"
            "}");
  // What is written reads back the same.
  const Config in{"wss://x/y?a=1&b=2", "t\u2028", "m\\n", 123s};
  Config out;
  decodeConfig(encodeConfig(in), &out);
  EXPECT_EQ(out.ws, in.ws);
  EXPECT_EQ(out.token, in.token);
  EXPECT_EQ(out.machine, in.machine);
  EXPECT_EQ(out.interval, in.interval);
}

TEST(EncodeConfig, MetricsListenIsWrittenOnlyWhenSet) {
  Config cfg{"ws://h/a", "t", "m", 5s};
  EXPECT_EQ(encodeConfig(cfg).find("metricsListen"), std::string::npos);
  cfg.metricsListen = "0.0.0.0:9100";
  Config back;
  decodeConfig(encodeConfig(cfg), &back);
  EXPECT_EQ(back.metricsListen, "0.0.0.0:9100");
  // Any letter case, and a value of the wrong type is skipped.
  decodeConfig(R"({"METRICSLISTEN": 9100, "machine": "x"})", &back);
  EXPECT_EQ(back.metricsListen, "0.0.0.0:9100");
  decodeConfig(R"({"metricslisten": ":9200"})", &back);
  EXPECT_EQ(back.metricsListen, ":9200");
}

TEST(EncodeConfig, MinerApiIsWrittenOnlyWhenSet) {
  Config cfg{"ws://h/a", "t", "m", 5s};
  EXPECT_EQ(encodeConfig(cfg).find("minerApi"), std::string::npos);
  cfg.minerApi = "off";
  Config back;
  decodeConfig(encodeConfig(cfg), &back);
  EXPECT_EQ(back.minerApi, "off");
  decodeConfig(R"({"minerapi": "127.0.0.1:4067"})", &back);
  EXPECT_EQ(back.minerApi, "127.0.0.1:4067");
}

TEST(EnsureConfigSaved, CreatesOwnerOnlyDirectoryAndFile) {
  const mode_t old = ::umask(0);  // the modes must not depend on a permissive umask
  TempDir home;
  const Config cfg{"ws://127.0.0.1:4545/agent", "anon-auth", "rig-1", 5s};
  ensureConfigSaved(cfg, home.path());
  ::umask(old);

  EXPECT_EQ(modeOf(home.at(".kolv")), 0700u);
  EXPECT_EQ(modeOf(home.at(".kolv/kolv-agent.json")), 0600u);
  EXPECT_EQ(util::readFile(home.at(".kolv/kolv-agent.json")), encodeConfig(cfg));
  EXPECT_EQ(entries(home.at(".kolv")), std::vector<std::string>{"kolv-agent.json"});
  EXPECT_EQ(homeConfigPath(home.path() + "/"), home.at(".kolv/kolv-agent.json"));
}

// A file made by hand with the usual umask (0644) holds the token the backend issues once the
// agent saves it: the rewrite makes it the owner's alone. The folder's mode is the owner's choice.
TEST(EnsureConfigSaved, RewriteMakesTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir home;
  home.write(".kolv/kolv-agent.json",
             "{\"token\":\"old\", \"padding\": \"" + std::string(4096, 'x') + "\"}", 0644);
  ::chmod(home.at(".kolv").c_str(), 0755);
  const Config cfg{"ws://h/agent", "new", "rig", 9s};
  ensureConfigSaved(cfg, home.path());
  EXPECT_EQ(util::readFile(home.at(".kolv/kolv-agent.json")), encodeConfig(cfg));
  EXPECT_EQ(modeOf(home.at(".kolv")), 0755u);
  EXPECT_EQ(modeOf(home.at(".kolv/kolv-agent.json")), 0600u);
  EXPECT_EQ(entries(home.at(".kolv")), std::vector<std::string>{"kolv-agent.json"});
}

TEST(EnsureConfigSaved, FailuresAreSilent) {
  TempDir tmp;
  const std::string file = tmp.write("plain-file", "x");
  // A home that is a file: nothing can be created under it.
  ensureConfigSaved({"a", "b", "c", 1s}, file);
  EXPECT_EQ(util::readFile(file), "x");
  ensureConfigSaved({"a", "b", "c", 1s}, std::nullopt);
  // A home that does not exist yet is created along with .kolv.
  ensureConfigSaved({"a", "b", "c", 1s}, tmp.at("new/home"));
  EXPECT_TRUE(util::readFile(tmp.at("new/home/.kolv/kolv-agent.json")));
}

TEST(HomeDir, FromEnvironment) {
  EXPECT_EQ(homeDir(envOf({{"HOME", "/root"}})), "/root");
  EXPECT_EQ(homeDir(envOf({{"HOME", ""}})), std::nullopt);
  EXPECT_EQ(homeDir(envOf({})), std::nullopt);
}

}  // namespace
}  // namespace kolv::agent
