#pragma once

// The watchdog's settings: each an option, an environment variable and a key of the configuration
// files' "watchdog" object, resolved once at start (option, variable, files, default) and checked
// there, so the running watchdog only ever sees valid values.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "wire/json.h"

namespace kolv::watchdog {

using namespace std::chrono_literals;

struct Settings {
  bool enabled = false;
  std::optional<double> gpuMin;  // H/s, the sum over the GPUs; absent: not watched
  std::optional<double> cpuMin;  // H/s; absent: not watched
  std::chrono::seconds restartAfter = 5min;
  std::chrono::seconds rebootAfter = 15min;  // 0: never reboot
  std::chrono::seconds grace = 10min;        // after boot and after the miner's own start
  int maxRestartsPerHour = 3;
  std::chrono::seconds rebootInterval = 60min;  // the least time between two reboots

  bool operator==(const Settings&) const = default;
};

// One setting's names.
struct SettingNames {
  const char* key;     // in the files' "watchdog" object
  const char* env;     // environment variable
  const char* option;  // command-line option, without the dash
};

// Every setting, in a fixed order: enabled, gpuMin, cpuMin, restartAfter, rebootAfter, grace,
// maxRestarts, rebootInterval.
inline constexpr SettingNames kSettings[] = {
    {"enabled", "KOLV_WATCHDOG", "watchdog"},
    {"gpuMin", "KOLV_WATCHDOG_GPU_MIN", "watchdog-gpu-min"},
    {"cpuMin", "KOLV_WATCHDOG_CPU_MIN", "watchdog-cpu-min"},
    {"restartAfter", "KOLV_WATCHDOG_RESTART_AFTER", "watchdog-restart-after"},
    {"rebootAfter", "KOLV_WATCHDOG_REBOOT_AFTER", "watchdog-reboot-after"},
    {"grace", "KOLV_WATCHDOG_GRACE", "watchdog-grace"},
    {"maxRestarts", "KOLV_WATCHDOG_MAX_RESTARTS", "watchdog-max-restarts"},
    {"rebootInterval", "KOLV_WATCHDOG_REBOOT_INTERVAL", "watchdog-reboot-interval"},
};
inline constexpr size_t kSettingCount = std::size(kSettings);

// Values given on the command line, as typed, by index into kSettings (the switch -watchdog as
// "true"/"false").
using OptionTexts = std::array<std::optional<std::string>, kSettingCount>;

// Checks one value of setting `index`; the reason when it is not valid.
std::optional<std::string> checkValue(size_t index, const std::string& text);

// The settings from the options, the environment (an empty value counts as unset) and the files'
// merged "watchdog" object (keys matched regardless of case; texts, numbers and true/false
// accepted). nullopt with *error naming the setting and its source when a value is not valid.
std::optional<Settings> resolveSettings(const OptionTexts& options,
                                        const std::function<std::string(const char*)>& env,
                                        const wire::ordered_json& file, std::string* error);

// "gpu floor 120 MH/s, cpu not watched, restart after 5m0s, ..." for the start-up line.
std::string describe(const Settings& s);

}  // namespace kolv::watchdog
