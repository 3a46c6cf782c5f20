#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "collect/gpu_amd_detail.h"
#include "collect/gpu_detail.h"
#include "collect/host_files.h"
#include "collect/own_processes.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

// Field 22 of /proc/<pid>/stat is the 20th after the command name.
constexpr size_t kStartTimeAfterName = 19;

std::optional<int64_t> processAge(const executil::Host& host, const std::string& procDir,
                                  std::optional<double> uptime) {
  if (!uptime) return std::nullopt;
  const auto stat = readHostFile(host, procDir + "/stat");
  const auto ticks = stat ? parseProcStartTicks(*stat) : std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  const double age = *uptime - static_cast<double>(*ticks) / static_cast<double>(hz);
  if (!(age >= 0) || age > 1e15) return std::nullopt;
  return static_cast<int64_t>(std::floor(age));
}

}  // namespace

std::optional<uint64_t> parseProcStartTicks(std::string_view stat) {
  const auto v = statFieldAfterName(stat, kStartTimeAfterName);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<double> parseUptimeSeconds(std::string_view text) {
  const auto fields = util::fields(text);
  if (fields.empty()) return std::nullopt;
  const auto v = util::parseFiniteFloat(fields[0]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::string programOfCmdline(std::string_view cmdline) {
  return std::string(cmdline.substr(0, cmdline.find('\0')));
}

std::vector<DRMClient> drmClients(const executil::Host& host, const std::vector<AMDCard>& cards) {
  std::vector<DRMClient> clients(cards.size());
  std::map<std::string, size_t, std::less<>> cardOfNode;
  for (size_t i = 0; i < cards.size(); ++i) {
    for (const auto& node : cards[i].nodes) cardOfNode.emplace(node, i);
  }
  if (cardOfNode.empty()) return clients;
  const auto uptimeText = readHostFile(host, "/proc/uptime");
  const auto uptime = uptimeText ? parseUptimeSeconds(*uptimeText) : std::nullopt;

  size_t left = cards.size();
  for (const int64_t pid : listProcessIds(host)) {
    const std::string procDir = "/proc/" + std::to_string(pid);
    std::vector<size_t> held;
    for (const auto& target : descriptorTargets(host, pid)) {
      const auto it = cardOfNode.find(target);
      if (it != cardOfNode.end() && clients[it->second].name.empty()) held.push_back(it->second);
    }
    if (held.empty()) continue;
    // A process that ended since its descriptors were listed has no command line any more.
    const std::string name =
        programOfCmdline(readHostFile(host, procDir + "/cmdline").value_or(""));
    if (name.empty() || firstNonExcluded({name}).empty()) continue;
    const auto age = processAge(host, procDir, uptime);
    for (const size_t i : held) {
      if (!clients[i].name.empty()) continue;
      clients[i] = {name, age};
      --left;
    }
    if (left == 0) break;
  }
  return clients;
}

}  // namespace kolv::collect
