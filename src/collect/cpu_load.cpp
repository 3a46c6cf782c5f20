#include <chrono>
#include <cstdint>

#include "collect/cpu.h"
#include "collect/cpu_detail.h"
#include "collect/host_files.h"
#include "collect/reading.h"
#include "collect/script.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using std::chrono::milliseconds;

// HiveOS images ship a top whose figure the rest of the HiveOS stack shows; report the same one.
constexpr std::string_view kHiveTopScript =
    R"(top -bn1 | grep 'Cpu(s)' | sed 's/.*, *\([0-9.]*\)%* id.*/\1/' | awk '{print 100 - $1}')";
constexpr auto kHiveTopTimeout = milliseconds(1200);

constexpr std::string_view kProcStatScript = R"(cat /proc/stat | grep '^cpu ')";
constexpr auto kProcStatTimeout = milliseconds(200);
constexpr auto kSampleGap = milliseconds(200);

CPUSample readSample(const executil::Host& host, const executil::Deadline& deadline) {
  // A failed run is an empty line, which is the zero sample.
  return parseProcStatCPU(
      runScriptSample(host, deadline, kProcStatTimeout, std::string(kProcStatScript)));
}

// Digits only, the whole unsigned 64-bit range.
std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t u = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (u > (UINT64_MAX - digit) / 10) return std::nullopt;
    u = u * 10 + digit;
  }
  return u;
}

}  // namespace

CPUSample parseProcStatCPU(std::string_view line) {
  const auto words = util::fields(line);
  if (words.size() < 5) return {};
  CPUSample sample;
  int parsed = 0;
  // Every column counts toward the total, the guest columns too (the kernel also counts guest time
  // inside user time); the backend's history of this figure was computed this way.
  for (size_t i = 1; i < words.size(); ++i) {
    const auto v = parseUint(words[i]);
    if (!v) continue;
    ++parsed;
    sample.total += *v;
    if (parsed == 4) sample.idle = *v;
  }
  return sample;
}

std::optional<double> loadBetween(const CPUSample& first, const CPUSample& second) {
  if (second.total <= first.total) return std::nullopt;
  // An idle counter that ran backwards (seen with some nohz kernels) would wrap the unsigned
  // difference into a load of about -1e19 percent.
  if (second.idle < first.idle) return std::nullopt;
  const double idle = static_cast<double>(second.idle - first.idle);
  const double total = static_cast<double>(second.total - first.total);
  return (1 - idle / total) * 100;
}

std::optional<double> cpuLoad(const executil::Host& host, const executil::Deadline& deadline,
                              const Pause& pause) {
  if (isHiveOS(host, deadline)) {
    const auto out = runScriptTrimmed(host, deadline, kHiveTopTimeout, std::string(kHiveTopScript));
    // Taken as printed, without a range test, but never NaN or an infinity.
    if (const auto v = util::parseFiniteFloat(out)) return v;
  }
  const CPUSample first = readSample(host, deadline);
  pause(kSampleGap, deadline);
  const CPUSample second = readSample(host, deadline);
  return loadBetween(first, second);
}

std::optional<double> CPULoad(const executil::Host& host, const executil::Deadline& deadline) {
  return cpuLoad(host, deadline, sleepWithin);
}

}  // namespace kolv::collect
