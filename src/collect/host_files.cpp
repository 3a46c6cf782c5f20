#include "collect/host_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "collect/script.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

// Checked through the shell rather than by reading the files, so that the answer is the same one
// the rig's own scripts get.
constexpr std::string_view kHiveOSScript =
    R"(
if [ -f /etc/hive-release ]; then echo yes; )"
    "\n"
    R"(elif grep -qi hive /etc/os-release 2>/dev/null; then echo yes; )"
    "\n"
    R"(else echo no; fi)";

constexpr auto kHiveOSTimeout = std::chrono::milliseconds(600);

}  // namespace

std::optional<std::string> readHostFile(const executil::Host& host, std::string_view path) {
  return util::readFile(host.path(path));
}

std::optional<std::string> readHostFileTrimmed(const executil::Host& host, std::string_view path) {
  auto content = readHostFile(host, path);
  if (!content) return std::nullopt;
  return std::string(util::trimSpace(*content));
}

std::optional<int64_t> readSysfsInt(const executil::Host& host, std::string_view path) {
  const auto text = readHostFileTrimmed(host, path);
  if (!text) return std::nullopt;
  const auto value = util::parseInt(*text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::vector<std::string> listHostDir(const executil::Host& host, std::string_view dir,
                                     std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(host.path(dir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(std::string(dir) + "/" + name);
  return paths;
}

std::vector<int64_t> listProcessIds(const executil::Host& host) {
  std::vector<int64_t> pids;
  std::error_code ec;
  std::filesystem::directory_iterator it(host.path("/proc"), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    if (const auto pid = util::parseInt(name); pid && *pid > 0) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<std::string> descriptorTargets(const executil::Host& host, int64_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  std::filesystem::directory_iterator it(host.path("/proc/" + std::to_string(pid) + "/fd"), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(it->path(), lec);
    if (!lec) targets.push_back(target.string());
  }
  return targets;
}

bool isHiveOS(const executil::Host& host, const executil::Deadline& deadline) {
  return runScriptKeptTrimmed(host, deadline, kHiveOSTimeout, std::string(kHiveOSScript)) == "yes";
}

}  // namespace kolv::collect
