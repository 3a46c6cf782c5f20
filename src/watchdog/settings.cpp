#include "watchdog/settings.h"

#include <fmt/format.h>

#include "util/text.h"
#include "watchdog/units.h"

namespace kolv::watchdog {
namespace {

enum Index : size_t {
  kEnabled,
  kGpuMin,
  kCpuMin,
  kRestartAfter,
  kRebootAfter,
  kGrace,
  kMaxRestarts,
  kRebootInterval
};

// A file value as text: texts as they are, numbers and true/false as JSON writes them.
std::optional<std::string> fileText(const wire::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// Applies a valid text to the record.
void apply(size_t index, const std::string& text, Settings* s) {
  switch (index) {
    case kEnabled:
      s->enabled = *util::parseSwitch(text);
      break;
    case kGpuMin:
      s->gpuMin = parseHashrate(text);
      break;
    case kCpuMin:
      s->cpuMin = parseHashrate(text);
      break;
    case kRestartAfter:
      s->restartAfter = *parseDuration(text);
      break;
    case kRebootAfter:
      s->rebootAfter = *parseDuration(text);
      break;
    case kGrace:
      s->grace = *parseDuration(text);
      break;
    case kMaxRestarts:
      s->maxRestartsPerHour = static_cast<int>(*util::parseInt(util::trimSpace(text)));
      break;
    case kRebootInterval:
      s->rebootInterval = *parseDuration(text);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::string> checkValue(size_t index, const std::string& text) {
  switch (index) {
    case kEnabled:
      if (!util::parseSwitch(text))
        return std::string("not on or off (write 1 or 0, true or false)");
      return std::nullopt;
    case kGpuMin:
    case kCpuMin:
      if (!parseHashrate(text))
        return std::string("not a hashrate (write e.g. \"120 MH/s\", \"5 kH/s\" or 42000000)");
      return std::nullopt;
    case kMaxRestarts: {
      const auto n = util::parseInt(util::trimSpace(text));
      if (!n || *n < 0 || *n > 1000) return std::string("not a whole number from 0 to 1000");
      return std::nullopt;
    }
    case kRestartAfter:
    case kRebootAfter:
    case kGrace:
    case kRebootInterval: {
      const auto d = parseDuration(text);
      if (!d) return std::string("not a duration (write e.g. \"90s\", \"5m\", \"1h30m\" or 300)");
      if (index == kRestartAfter && d->count() == 0) return std::string("must be more than 0");
      return std::nullopt;
    }
    default:
      return std::string("unknown setting");
  }
}

std::optional<Settings> resolveSettings(const OptionTexts& options,
                                        const std::function<std::string(const char*)>& env,
                                        const wire::ordered_json& file, std::string* error) {
  Settings s;
  for (size_t i = 0; i < kSettingCount; ++i) {
    std::optional<std::string> text;
    std::string from;
    if (options[i]) {
      text = options[i];
      from = std::string("-") + kSettings[i].option;
    } else if (std::string v = env(kSettings[i].env); !v.empty()) {
      text = std::move(v);
      from = kSettings[i].env;
    } else if (file.is_object()) {
      for (const auto& [key, value] : file.items()) {
        if (!util::equalFold(key, kSettings[i].key)) continue;
        text = fileText(value);
        from = fmt::format("\"{}\" of \"watchdog\" in kolv-agent.json", kSettings[i].key);
        if (!text) {
          *error = fmt::format("{}: a text or a number is needed", from);
          return std::nullopt;
        }
      }
    }
    if (!text) continue;
    if (const auto why = checkValue(i, *text)) {
      *error = fmt::format("{} {}: {}", from, util::quote(*text), *why);
      return std::nullopt;
    }
    apply(i, *text, &s);
  }
  return s;
}

std::string describe(const Settings& s) {
  const auto floor = [](const std::optional<double>& v) {
    return v ? "below " + formatHashrate(*v) : std::string("not watched");
  };
  return fmt::format(
      "GPU miner {}, CPU miner {}; restart after {}, reboot {}, grace {}, at most {} restart(s) an "
      "hour, reboots at least {} apart",
      floor(s.gpuMin), floor(s.cpuMin), util::formatDuration(s.restartAfter),
      s.rebootAfter.count() == 0 ? std::string("never")
                                 : "after " + util::formatDuration(s.rebootAfter),
      util::formatDuration(s.grace), s.maxRestartsPerHour, util::formatDuration(s.rebootInterval));
}

}  // namespace kolv::watchdog
