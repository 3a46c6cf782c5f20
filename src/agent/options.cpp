#include "agent/options.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/config.h"
#include "minerapi/settings.h"
#include "util/text.h"
#include "watchdog/units.h"
#include "wire/listen_address.h"

namespace kolv::agent {
namespace {

constexpr const char* kProgramName = "kolv-agent";

// Sets one option from its text; returns the reason when the text is not a valid value.
using Setter = std::function<std::optional<std::string>(Options&, const std::string&)>;

struct OptionDef {
  std::string name;
  std::string typeName;  // shown in the usage listing; empty for a switch
  std::string help;
  bool isSwitch = false;  // a boolean switch: "-name" alone means true
  Setter set;
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether underscores in an integer literal only separate digits (they may follow a base prefix).
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer in the literal forms people type on a command line: decimal, 0x hex, 0o or leading-0
// octal, 0b binary, underscores between digits. The reason is "parse error" or "value out of
// range".
std::optional<int64_t> parseIntLiteral(std::string_view s, std::string* reason) {
  *reason = "parse error";
  const std::string_view orig = s;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 3 && s[0] == '0' &&
      (lower(s[1]) == 'x' || lower(s[1]) == 'b' || lower(s[1]) == 'o')) {
    base = lower(s[1]) == 'x' ? 16 : lower(s[1]) == 'b' ? 2 : 8;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  bool sawUnderscore = false;
  uint64_t value = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (const char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *reason = "value out of range";
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (sawUnderscore && !underscoresOK(orig)) return std::nullopt;
  if (neg) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// The boolean spellings a command line accepts for a switch given as "-name=value".
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

OptionDef textOption(std::string name, std::string help, std::string Options::*field) {
  return {std::move(name), "string", std::move(help), false,
          [field](Options& o, const std::string& v) -> std::optional<std::string> {
            o.*field = v;
            return std::nullopt;
          }};
}

// A boolean switch bound to a bool member of Options ("-name", "-name=false").
OptionDef switchOption(std::string name, std::string help, bool Options::*field) {
  return {std::move(name), "", std::move(help), true,
          [field](Options& o, const std::string& v) -> std::optional<std::string> {
            const auto b = parseBool(v);
            if (!b) return std::string("parse error");
            o.*field = *b;
            return std::nullopt;
          }};
}

// The watchdog's options: its switch, one per setting (checked as start-up checks the variables)
// and the pause command.
void addWatchdogOptions(std::vector<OptionDef>& d) {
  static constexpr const char* kHelp[] = {
      "turn the local watchdog on (restarts a stalled miner, reboots a rig that lost a GPU)",
      "watchdog: the GPU miner's least hashrate, summed over the GPUs (e.g. \"120 MH/s\")",
      "watchdog: the CPU miner's least hashrate (e.g. \"5 kH/s\")",
      "watchdog: restart the miner after this long below its floor (default 5m)",
      "watchdog: reboot when still below this long after the first restart (default 15m; 0: never)",
      "watchdog: no action this long after boot and after the miner starts (default 10m)",
      "watchdog: at most this many miner restarts an hour (default 3)",
      "watchdog: the least time between two reboots (default 60m)"};
  for (size_t i = 0; i < watchdog::kSettingCount; ++i) {
    static constexpr const char* kType[] = {"",         "hashrate", "hashrate", "duration",
                                            "duration", "duration", "int",      "duration"};
    OptionDef def{watchdog::kSettings[i].option, kType[i], kHelp[i], i == 0,
                  [i](Options& o, const std::string& v) -> std::optional<std::string> {
                    if (auto why = watchdog::checkValue(i, v)) return why;
                    o.watchdog[i] = v;
                    return std::nullopt;
                  }};
    d.push_back(std::move(def));
  }
  d.push_back({"watchdog-pause", "duration",
               "pause the running agent's watchdog for this long (e.g. 2h; 0 resumes it) and exit; "
               "run as root",
               false, [](Options& o, const std::string& v) -> std::optional<std::string> {
                 const auto d = watchdog::parseDuration(v);
                 if (!d) return std::string("not a duration (write e.g. \"2h\", \"30m\" or 0)");
                 o.watchdogPause = *d;
                 return std::nullopt;
               }});
}

// The option table, sorted by name as the usage listing shows it.
const std::vector<OptionDef>& optionDefs() {
  static const std::vector<OptionDef> defs = [] {
    std::vector<OptionDef> d;
    d.push_back({"interval", "int", "metrics interval seconds (по умолчанию 5с)", false,
                 [](Options& o, const std::string& v) -> std::optional<std::string> {
                   std::string reason;
                   const auto n = parseIntLiteral(v, &reason);
                   if (!n) return reason;
                   // The metrics timer needs a positive period; 0 keeps its meaning "not given".
                   if (*n < 0) return std::string("must not be negative");
                   if (*n > kMaxInterval.count()) return std::string("value out of range");
                   o.interval = std::chrono::seconds(*n);
                   return std::nullopt;
                 }});
    d.push_back({"metrics-listen", "string",
                 "serve the last report for Prometheus at http://ADDR/metrics (a port alone: on "
                 "127.0.0.1; default off)",
                 false, [](Options& o, const std::string& v) -> std::optional<std::string> {
                   std::string why;
                   if (!wire::parseListenAddress(v, &why)) return why;
                   o.metricsListen = v;
                   return std::nullopt;
                 }});
    d.push_back({"miner-api", "string",
                 "miner APIs to read hashrates and shares from: off, on (default: the rig's own "
                 "miners, found on loopback) or a list of [dialect@]host:port",
                 false, [](Options& o, const std::string& v) -> std::optional<std::string> {
                   std::string why;
                   if (!minerapi::parseSettings(v, &why)) return why;
                   o.minerApi = v;
                   return std::nullopt;
                 }});
    d.push_back(textOption("machine", "machine name (по умолчанию hostname)", &Options::machine));
    d.push_back(switchOption(
        "print-metrics",
        "collect the metrics once, print them as indented JSON and exit (no registration, no "
        "connection)",
        &Options::printMetrics));
    d.push_back(textOption("token", "auth token (по умолчанию QUON_AGENT_TOKEN или anon-auth)",
                           &Options::token));
    d.push_back(textOption("ws", "WS endpoint (пример: ws://<backend>:4545/agent)", &Options::ws));
    addWatchdogOptions(d);
    d.push_back({"update-keys-required", "",
                 "refuse every agent update while no update key is configured (recommended for "
                 "signed fleets)",
                 true, [](Options& o, const std::string& v) -> std::optional<std::string> {
                   const auto b = parseBool(v);
                   if (!b) return std::string("parse error");
                   o.updateKeysRequired = *b;
                   return std::nullopt;
                 }});
    std::sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return d;
  }();
  return defs;
}

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : optionDefs())
    if (def.name == name) return &def;
  return nullptr;
}

}  // namespace

std::string usageText() {
  std::string out = std::string("Usage of ") + kProgramName + ":\n";
  for (const auto& def : optionDefs()) {
    std::string entry = "  -" + def.name;
    if (!def.typeName.empty()) entry += " " + def.typeName;
    // A one-letter switch keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += util::replaceAll(def.help, "\n", "\n    \t");
    out += entry + "\n";
  }
  return out;
}

OptionsResult parseOptions(const std::vector<std::string>& args) {
  OptionsResult res;
  const auto fail = [&res](const std::string& msg) {
    res.exit = true;
    res.status = 2;
    res.output = msg + "\n" + usageText();
    return res;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const OptionDef* def = findOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        res.exit = true;
        res.status = 0;
        res.output = usageText();
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->isSwitch) {
      if (!hasValue) value = "true";
      if (auto why = def->set(res.options, value)) {
        if (!hasValue) return fail("invalid boolean flag " + name + ": " + *why);
        return fail("invalid boolean value " + util::quote(value) + " for -" + name + ": " + *why);
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto why = def->set(res.options, value))
      return fail("invalid value " + util::quote(value) + " for flag -" + name + ": " + *why);
  }
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

}  // namespace kolv::agent
