#include "agent/dependency_check.h"

#include <array>
#include <string>
#include <vector>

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
      util::logf(
          "INFO: Some metrics may be less accurate. Consider installing: lm-sensors, "
          "linux-tools-generic");
    } else {
      util::logf("✓ All optional dependencies are installed");
    }
  } catch (...) {
    // Only an allocation failure gets here; the check is informative and must not stop start-up.
  }
}

}  // namespace kolv::agent
