#include <array>
#include <chrono>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/script.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

struct ModelSource {
  std::string_view script;
  milliseconds timeout;
};

// lscpu first (it knows the marketing name on most kernels), then the kernel's own text, then the
// firmware tables for hosts whose kernel reports a bare family name.
constexpr std::array<ModelSource, 4> kModelSources{{
    {R"(LC_ALL=C lscpu | awk -F: '/Model name/ {gsub(/^[ \t]+/,"",$2); print $2; exit}')",
     milliseconds(2000)},
    {R"(cat /proc/cpuinfo | grep -m1 'model name' | cut -d: -f2 | xargs echo -n)",
     milliseconds(1000)},
    {R"(timeout 1.5 sudo -n dmidecode -t processor 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ \t]+/,"",$2); print $2; exit}' || timeout 1.5 dmidecode -t processor 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ \t]+/,"",$2); print $2; exit}')",
     milliseconds(1500)},
    {R"(timeout 1.5 sudo -n dmidecode -t 4 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ \t]+/,"",$2); print $2; exit}' || timeout 1.5 dmidecode -t 4 2>/dev/null | awk -F: '/Version:/ {gsub(/^[ \t]+/,"",$2); print $2; exit}')",
     milliseconds(1500)},
}};

constexpr std::array<std::string_view, 8> kArchPatterns{"x86_64",  "amd64", "i386",  "i686",
                                                        "aarch64", "arm64", "armv7", "armv8"};
constexpr std::array<std::string_view, 8> kVirtualPatterns{
    "pc-q35", "pc-i440fx", "qemu", "kvm", "virtual", "vmware", "xen", "hyperv"};

constexpr std::string_view kUnknownCPU = "Unknown CPU";

// Some firmware repeats the whole name ("X Y X Y"); keep one copy.
std::string collapseDoubled(std::string_view s) {
  const auto words = util::fields(s);
  const size_t half = words.size() / 2;
  if (words.empty() || words.size() % 2 != 0) return std::string(s);
  for (size_t i = 0; i < half; ++i) {
    if (words[i] != words[half + i]) return std::string(s);
  }
  return util::join(std::vector<std::string>(words.begin(), words.begin() + half), " ");
}

}  // namespace

bool isArch(std::string_view s) {
  const std::string lower = util::toLower(util::trimSpace(s));
  for (const auto p : kArchPatterns) {
    if (lower == p) return true;
    if (lower.size() > p.size() && lower.starts_with(p) && lower[p.size()] == ' ') return true;
  }
  return false;
}

bool isVirtual(std::string_view s) {
  const std::string lower = util::toLower(util::trimSpace(s));
  for (const auto p : kVirtualPatterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string cleanupName(std::string_view candidate) {
  std::string name(candidate);
  // Some BIOSes append "Unknown CPU @ 2.0GHz" to a good name; a name that is only that stays, and
  // is judged as it is.
  const size_t unknown = name.find(kUnknownCPU);
  if (unknown != std::string::npos && unknown > 0) {
    name = std::string(util::trimSpace(std::string_view(name).substr(0, unknown)));
  }
  name = collapseDoubled(name);
  if (name.empty() || isArch(name) || isVirtual(name)) return "";
  return name;
}

std::string CPUModel(const executil::Host& host, const executil::Deadline& deadline) {
  for (const auto& source : kModelSources) {
    // A failed run counts as an empty answer: the next source is asked either way.
    const std::string name =
        cleanupName(runScriptKeptTrimmed(host, deadline, source.timeout, asRoot(source.script)));
    if (!name.empty()) return name;
  }
  return "N/A";
}

}  // namespace kolv::collect
