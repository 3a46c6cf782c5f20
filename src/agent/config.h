#pragma once

// The agent's settings: persisted in "kolv-agent.json" under ~/.kolv (read and written) and in the
// working directory (read only), overlaid by the QUON_AGENT_* environment variables; start-up
// resolves them with the options into the record the agent runs on.

#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/settings.h"
#include "wire/json.h"
#include "wire/listen_address.h"

namespace kolv::agent {

inline constexpr const char* kConfigFileName = "kolv-agent.json";
inline constexpr const char* kConfigDirName = ".kolv";
inline constexpr std::chrono::seconds kDefaultInterval{5};
// The longest metrics period start-up hands on: a longer one (68 years) is the same as never, and
// the timers' nanosecond clocks hold this one.
inline constexpr std::chrono::seconds kMaxInterval{INT_MAX};

// The settings record; the JSON keys are "ws", "token", "machine", "interval", in this order, then
// "metricsListen", "updateKeysRequired" and "minerApi" only when they are set (the files are read
// with them and written back with them, so a key the owner wrote survives the agent's own save).
struct Config {
  std::string ws;
  std::string token;
  std::string machine;
  // As a file holds it, any whole number; in the record start-up returns, 1s to kMaxInterval.
  std::chrono::seconds interval = kDefaultInterval;
  std::string metricsListen{};               // the files' scrape listener address, as written
  std::optional<bool> updateKeysRequired{};  // the files' "updateKeysRequired", as written
  // Not in the files: whether updates need a key, from the option, KOLV_UPDATE_KEYS_REQUIRED and
  // updateKeysRequired (default: no).
  bool requireUpdateKeys = false;
  std::string minerApi{};  // the files' miner API setting ("off", endpoints), as written
  // Not in the files: the scrape listener start-up resolved from the option, the environment and
  // metricsListen; unset: off.
  std::optional<wire::ListenAddress> metricsAddress{};
  // The files' "watchdog" object as written (the home file's keys overlaid by the working
  // directory's), saved back as it is; empty when neither file has one.
  wire::ordered_json watchdog = wire::ordered_json::object();
  // Not in the files: the watchdog start-up resolved from the options, the environment and
  // watchdog; unset: off.
  std::optional<watchdog::Settings> watchdogSettings{};
};

// Looks up an environment variable; empty when unset or empty.
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
EnvLookup processEnv();

// A setting written as text: the option's value, else the variable's, else the files' key's, with
// where it came from for the log lines ("-metrics-listen", "KOLV_METRICS_LISTEN",
// "\"metricsListen\" in kolv-agent.json"); the files' when all three are empty.
struct SettingText {
  std::string text;
  std::string from;
};
SettingText settingText(const std::string& option, std::string_view optionName,
                        const EnvLookup& env, const char* variable, const std::string& fileValue,
                        std::string_view fileKey);

// The home directory as the environment gives it ($HOME), or nullopt when it is unset or empty.
std::optional<std::string> homeDir(const EnvLookup& env);

// <home>/.kolv/kolv-agent.json
std::string homeConfigPath(const std::string& home);

// Applies a configuration file's keys to cfg. Keys match regardless of letter case, unknown keys
// are ignored, a value of the wrong type (a text or a fraction for "interval") is skipped while
// the other keys apply, and a text that is not valid JSON changes nothing.
void decodeConfig(std::string_view text, Config* cfg);

// The record as the home file holds it: two-space indentation, keys in field order, no final
// line feed.
std::string encodeConfig(const Config& cfg);

// Builds the record: the defaults, then the home file, then the working-directory file (in workDir;
// an empty workDir means the current directory), then the environment; an interval below 1 becomes
// 5. Nothing here is logged.
Config loadConfig(const std::optional<std::string>& home, const std::string& workDir,
                  const EnvLookup& env);
Config loadConfig();

// Writes cfg to the home file, creating ~/.kolv (0700) when missing; the file is 0600 (it holds
// the token), also when an older one was not. The file is replaced in one step, so a crash never
// leaves it half written. Every failure is silent.
void ensureConfigSaved(const Config& cfg, const std::optional<std::string>& home);
void ensureConfigSaved(const Config& cfg);

}  // namespace kolv::agent
