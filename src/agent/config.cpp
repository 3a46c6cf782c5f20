#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "agent/json_fields.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

// Creates every missing directory of path with the given mode (like mkdir -p).
bool makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash), mode)) {
    return false;
  }
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

EnvLookup processEnv() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

SettingText settingText(const std::string& option, std::string_view optionName,
                        const EnvLookup& env, const char* variable, const std::string& fileValue,
                        std::string_view fileKey) {
  if (!option.empty()) return {option, "-" + std::string(optionName)};
  if (std::string v = env(variable); !v.empty()) return {std::move(v), variable};
  return {fileValue, "\"" + std::string(fileKey) + "\" in " + kConfigFileName};
}

std::optional<std::string> homeDir(const EnvLookup& env) {
  std::string home = env("HOME");
  if (home.empty()) return std::nullopt;
  return home;
}

std::string homeConfigPath(const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base += '/';
  return base + kConfigDirName + "/" + kConfigFileName;
}

void decodeConfig(std::string_view text, Config* cfg) {
  wire::ordered_json doc;
  try {
    doc = wire::ordered_json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;
  // Keys are applied in document order, so of two spellings of one key the later one wins.
  for (const auto& [key, value] : doc.items()) {
    if (keyMatchesField(key, "ws")) {
      if (value.is_string()) cfg->ws = value.get<std::string>();
    } else if (keyMatchesField(key, "token")) {
      if (value.is_string()) cfg->token = value.get<std::string>();
    } else if (keyMatchesField(key, "machine")) {
      if (value.is_string()) cfg->machine = value.get<std::string>();
    } else if (keyMatchesField(key, "metricsListen")) {
      if (value.is_string()) cfg->metricsListen = value.get<std::string>();
    } else if (keyMatchesField(key, "watchdog")) {
      // Key by key, so the working directory's file can change one setting of the home file's.
      if (!value.is_object()) continue;
      for (const auto& [k, v] : value.items()) {
        for (auto it = cfg->watchdog.begin(); it != cfg->watchdog.end();) {
          it = util::equalFold(it.key(), k) ? cfg->watchdog.erase(it) : std::next(it);
        }
        cfg->watchdog[k] = v;
      }
    } else if (keyMatchesField(key, "updateKeysRequired")) {
      if (value.is_boolean()) cfg->updateKeysRequired = value.get<bool>();
    } else if (keyMatchesField(key, "minerApi")) {
      if (value.is_string()) cfg->minerApi = value.get<std::string>();
    } else if (keyMatchesField(key, "interval")) {
      // Only a whole JSON number that fits; "5.0", "1e3" and texts are skipped.
      if (value.is_number_integer() &&
          !(value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        cfg->interval = std::chrono::seconds(value.get<int64_t>());
      }
    }
  }
}

std::string encodeConfig(const Config& cfg) {
  wire::ordered_json doc;
  doc["ws"] = cfg.ws;
  doc["token"] = cfg.token;
  doc["machine"] = cfg.machine;
  doc["interval"] = cfg.interval.count();
  if (!cfg.metricsListen.empty()) doc["metricsListen"] = cfg.metricsListen;
  if (cfg.watchdog.is_object() && !cfg.watchdog.empty()) doc["watchdog"] = cfg.watchdog;
  if (cfg.updateKeysRequired) doc["updateKeysRequired"] = *cfg.updateKeysRequired;
  if (!cfg.minerApi.empty()) doc["minerApi"] = cfg.minerApi;
  std::string out = doc.dump(2, ' ', false, wire::ordered_json::error_handler_t::replace);
  // The established file format is HTML-safe JSON, with these characters escaped inside texts;
  // outside texts the document holds none of them.
  out = util::replaceAll(out, "<", "\\u003c");
  out = util::replaceAll(out, ">", "\\u003e");
  out = util::replaceAll(out, "&", "\\u0026");
  out = util::replaceAll(out, "\xE2\x80\xA8", "\\u2028");
  out = util::replaceAll(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

Config loadConfig(const std::optional<std::string>& home, const std::string& workDir,
                  const EnvLookup& env) {
  Config cfg;
  if (home) {
    if (const auto text = util::readFile(homeConfigPath(*home))) decodeConfig(*text, &cfg);
  }
  const std::string workFile =
      workDir.empty() ? std::string(kConfigFileName) : workDir + "/" + kConfigFileName;
  if (const auto text = util::readFile(workFile)) decodeConfig(*text, &cfg);

  if (auto v = env("QUON_AGENT_WS"); !v.empty()) cfg.ws = std::move(v);
  if (auto v = env("QUON_AGENT_TOKEN"); !v.empty()) cfg.token = std::move(v);
  if (auto v = env("QUON_AGENT_MACHINE"); !v.empty()) cfg.machine = std::move(v);
  if (const auto n = util::leadingInt(env("QUON_AGENT_INTERVAL")); n && *n > 0)
    cfg.interval = std::chrono::seconds(*n);
  if (cfg.interval <= std::chrono::seconds(0)) cfg.interval = kDefaultInterval;
  return cfg;
}

Config loadConfig() {
  const EnvLookup env = processEnv();
  return loadConfig(homeDir(env), "", env);
}

void ensureConfigSaved(const Config& cfg, const std::optional<std::string>& home) {
  if (!home) return;
  const std::string path = homeConfigPath(*home);
  const std::string dir = path.substr(0, path.find_last_of('/'));
  if (!makeDirs(dir, 0700)) return;
  // It holds the token: 0600 whatever mode an older one had (made by hand with the umask's 0644).
  util::replaceFile(path, encodeConfig(cfg), 0600);
}

void ensureConfigSaved(const Config& cfg) {
  ensureConfigSaved(cfg, homeDir(processEnv()));
}

}  // namespace kolv::agent
