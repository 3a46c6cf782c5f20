// service, logs, overclock: the miner's systemd unit, its log, and NVIDIA tuning on the rig
// (service_control, get_logs, apply_overclock).

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "console.h"
#include "summary.h"
#include "util/text.h"

namespace kolv::devbackend {
namespace {

constexpr std::string_view kServiceUsage = "service NAME|- start|stop|restart|status [TYPE]";
constexpr std::string_view kLogsUsage = "logs [TYPE] [LIMIT]";
constexpr std::string_view kOverclockUsage = "overclock GPU KEY=VALUE...";

// The numeric settings apply_overclock takes; the GPU index is the first word.
constexpr std::array<std::string_view, 6> kOverclockKeys = {
    "powerLimit", "coreClock", "memClock", "fanSpeed", "coreOffset", "memOffset"};

void usage(Backend& backend, std::string_view text) {
  backend.printer.line(fmt::format("usage: {}", text));
}

// "-" leaves the name to the agent, which then looks the unit up from the process type.
void service(Backend& backend, std::string_view args) {
  const auto words = util::fields(args);
  if (words.size() < 2 || words.size() > 3) return usage(backend, kServiceUsage);
  wire::json params = {{"action", words[1]}};
  if (words[0] != "-") params["serviceName"] = words[0];
  if (words.size() == 3) params["processType"] = words[2];
  sendCommand(backend, "service_control", std::move(params));
}

std::vector<std::string> showLogs(const wire::json& result) {
  const wire::json* logs = nullptr;
  if (result.is_object()) {
    const auto it = result.find("logs");
    if (it != result.end()) logs = &*it;
  }
  const auto success = result.is_object() ? result.find("success") : result.end();
  if (logs == nullptr || success == result.end() || *success != true) {
    return summarizeResult(result);
  }
  std::vector<std::string> out = {
      fmt::format("result {} ok", util::quote(wire::getString(result, "id")))};
  if (logs->is_null()) {
    out.push_back("  (no miner found)");
  } else if (logs->is_array()) {
    for (const auto& l : *logs) {
      out.push_back("  | " + (l.is_string() ? l.get<std::string>() : wire::encode(l)));
    }
  }
  const auto count = wire::getNumber(result, "count");
  out.push_back(fmt::format("  source {}, service {}, {} line(s)",
                            util::quote(wire::getString(result, "source")),
                            util::quote(wire::getString(result, "serviceName")),
                            count ? util::formatFloat(*count) : "?"));
  return out;
}

// "logs 50" asks for 50 lines of the GPU miner; "logs cpu" for 100 of the CPU miner.
void logs(Backend& backend, std::string_view args) {
  const auto words = util::fields(args);
  if (words.size() > 2) return usage(backend, kLogsUsage);
  wire::json params = wire::json::object();
  size_t next = 0;
  if (next < words.size() && !util::parseFiniteFloat(words[next])) {
    params["processType"] = words[next++];
  } else {
    params["processType"] = "gpu";
  }
  if (next < words.size()) {
    const auto limit = util::parseFiniteFloat(words[next++]);
    if (!limit) return usage(backend, kLogsUsage);
    params["limit"] = wire::number(*limit);
  }
  if (next != words.size()) return usage(backend, kLogsUsage);
  sendCommand(backend, "get_logs", std::move(params), showLogs);
}

std::vector<std::string> showOverclock(const wire::json& result) {
  std::vector<std::string> out = summarizeResult(result);
  const auto it = result.is_object() ? result.find("settings") : result.end();
  if (it == result.end() || !it->is_object()) return out;
  // The settings as one line of key=value in place of their JSON.
  std::erase_if(out, [](const std::string& l) { return l.starts_with("  settings: "); });
  std::vector<std::string> parts;
  for (const auto& [key, value] : it->items()) parts.push_back(key + "=" + wire::encode(value));
  out.push_back("  settings: " + util::join(parts, " "));
  return out;
}

void overclock(Backend& backend, std::string_view args) {
  const auto words = util::fields(args);
  if (words.size() < 2) return usage(backend, kOverclockUsage);
  const auto gpu = util::parseFiniteFloat(words[0]);
  if (!gpu) return usage(backend, kOverclockUsage);
  wire::json params = {{"gpuIndex", wire::number(*gpu)}};
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    const std::string_view key = word.substr(0, eq);
    const auto value =
        eq == std::string_view::npos ? std::nullopt : util::parseFiniteFloat(word.substr(eq + 1));
    if (std::find(kOverclockKeys.begin(), kOverclockKeys.end(), key) == kOverclockKeys.end() ||
        !value) {
      backend.printer.line(fmt::format(
          "overclock: {} is not KEY=NUMBER with KEY one of {}", util::quote(word),
          util::join(std::vector<std::string>(kOverclockKeys.begin(), kOverclockKeys.end()),
                     ", ")));
      return;
    }
    params[std::string(key)] = wire::number(*value);
  }
  sendCommand(backend, "apply_overclock", std::move(params), showOverclock);
}

const bool kMinerRegistered =
    registerConsoleCommand({"service", std::string(kServiceUsage),
                            "control a miner's systemd unit (- = find it by process type)",
                            service}) &&
    registerConsoleCommand({"logs", std::string(kLogsUsage),
                            "show the miner's log (TYPE gpu, cpu, hdd or a miner; default gpu 100)",
                            logs}) &&
    registerConsoleCommand({"overclock", std::string(kOverclockUsage),
                            "tune an NVIDIA GPU (-1 = power limit on all); keys powerLimit, "
                            "coreClock, memClock, fanSpeed, coreOffset, memOffset",
                            overclock});

}  // namespace
}  // namespace kolv::devbackend
