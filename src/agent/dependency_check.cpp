#include "agent/dependency_check.h"

#include <array>
#include <string>
#include <vector>

#include "util/file.h"
#include "util/log.h"
#include "util/text.h"

namespace kolv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckBudget = 10s;
constexpr auto kProbeLimit = 1s;

constexpr std::array<const char*, 7> kRequired = {"systemctl", "lscpu", "ip",   "ps",
                                                  "free",      "df",    "lsblk"};
constexpr std::array<const char*, 6> kOptional = {"sensors",   "turbostat", "nvidia-smi",
                                                  "dmidecode", "curl",      "top"};

// The distribution families whose package names differ.
enum class Family { kDebian, kUbuntu, kOther };

// From /etc/os-release: Ubuntu and its derivatives (HiveOS among them), Debian and its other
// derivatives, or neither.
Family hostFamily(const executil::Host& host) {
  const auto text = util::readFile(host.path("/etc/os-release"));
  if (!text) return Family::kOther;
  bool debian = false;
  for (const auto& line : util::lines(*text)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(util::trimSpace(line.substr(0, eq)));
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string value(util::trimSpace(line.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    for (const auto& word : util::fields(util::toLower(value))) {
      if (word == "ubuntu") return Family::kUbuntu;
      if (word == "debian") debian = true;
    }
  }
  return debian ? Family::kDebian : Family::kOther;
}

// The package that installs an optional tool, in the host's family; empty for one no package
// installs (the NVIDIA driver's nvidia-smi).
std::string packageFor(const std::string& tool, Family family) {
  if (tool == "sensors") return "lm-sensors";
  if (tool == "turbostat") {
    if (family == Family::kUbuntu) return "linux-tools-generic";
    if (family == Family::kDebian) return "linux-cpupower";
    return "turbostat";
  }
  if (tool == "dmidecode" || tool == "curl") return tool;
  if (tool == "top") return "procps";
  return "";
}

// Prints the tool's location. turbostat usually ships only under the kernel's own
// linux-tools folder, off the search path, so its probe looks there too (as the power reader does).
std::string probeScript(const std::string& tool) {
  std::string script = "command -v " + tool + " 2>/dev/null || which " + tool + " 2>/dev/null";
  if (tool == "turbostat")
    script += " || ls -1 /usr/lib/linux-tools/*/turbostat 2>/dev/null | head -n1";
  return script;
}

bool present(const executil::Host& host, const executil::Deadline& deadline,
             const std::string& tool) {
  const executil::RunResult r = host.run(deadline, kProbeLimit, "bash", {"-c", probeScript(tool)});
  return r.ok() && !util::trimSpace(r.output).empty();
}

template <size_t N>
std::vector<std::string> missingOf(const executil::Host& host, const executil::Deadline& deadline,
                                   const std::array<const char*, N>& tools) {
  std::vector<std::string> missing;
  for (const char* tool : tools)
    if (!present(host, deadline, tool)) missing.emplace_back(tool);
  return missing;
}

}  // namespace

void checkDependencies(const executil::Host& host) {
  try {
    const executil::Deadline deadline = executil::Clock::now() + kCheckBudget;
    const auto missingRequired = missingOf(host, deadline, kRequired);
    const auto missingOptional = missingOf(host, deadline, kOptional);

    if (!missingRequired.empty()) {
      util::logf("WARNING: Missing required dependencies: {}", util::join(missingRequired, ", "));
      util::logf("WARNING: Some metrics may not be collected correctly!");
    } else {
      util::logf("✓ All required dependencies are installed");
    }
    if (!missingOptional.empty()) {
      util::logf("INFO: Missing optional dependencies: {}", util::join(missingOptional, ", "));
      // Only what is missing, by its name in this distribution.
      const Family family = hostFamily(host);
      std::vector<std::string> packages;
      for (const auto& tool : missingOptional)
        if (auto p = packageFor(tool, family); !p.empty()) packages.push_back(std::move(p));
      if (packages.empty())
        util::logf("INFO: Some metrics may be less accurate.");
      else
        util::logf("INFO: Some metrics may be less accurate. Consider installing: {}",
                   util::join(packages, ", "));
    } else {
      util::logf("✓ All optional dependencies are installed");
    }
  } catch (...) {
    // Only an allocation failure gets here; the check is informative and must not stop start-up.
  }
}

}  // namespace kolv::agent
