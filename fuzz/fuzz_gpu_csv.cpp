// nvidia-smi's CSV output: the line and field splitters, the number reader and the whole GPU
// reader with every query answering the same text. The first byte picks the part.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "canned_host.h"
#include "collect/gpu.h"
#include "collect/gpu_detail.h"
#include "util/text.h"

namespace {

using namespace kolv;

// nvidia-smi prints one line per GPU; a text of more lines makes the reader ask per GPU for many
// more GPUs than a rig has, which only slows the search. The splitters still see every input.
constexpr size_t kMaxReaderLines = 32;

void requireFinite(const std::optional<double>& v, std::string_view what) {
  if (v) fuzz::require(std::isfinite(*v), what);
}

void splitters(std::string_view text) {
  const auto lines = collect::splitNonEmpty(text);
  for (const auto& line : lines) {
    fuzz::require(!line.empty() && line.find('\n') == std::string::npos,
                  "splitNonEmpty kept an empty or multi-line entry");
    const auto fields = collect::splitCSV(line);
    fuzz::require(!fields.empty(), "splitCSV gave no field");
    size_t commas = 0;
    for (char c : line) commas += c == ',';
    fuzz::require(fields.size() == commas + 1, "splitCSV lost or invented a field");
    for (const auto& f : fields) {
      fuzz::require(util::trimSpace(f).size() == f.size(), "splitCSV left white space");
      requireFinite(collect::parseFloatPtr(f), "parseFloatPtr gave a non-finite number");
    }
  }
  const std::string first = collect::firstNonExcluded(lines);
  fuzz::require(first.empty() || std::find(lines.begin(), lines.end(), first) != lines.end(),
                "firstNonExcluded invented a name");
}

void reader(std::string_view text) {
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > kMaxReaderLines) return;
  testing::ScriptedRunner runner;
  const auto host = fuzz::cannedHost(runner, std::string(text));
  for (const auto& g : collect::GPUs(host, std::nullopt)) {
    fuzz::require(!g.name.empty(), "GPU without a name");
    requireFinite(g.loadPct, "load");
    requireFinite(g.tempC, "temperature");
    requireFinite(g.powerW, "power");
    requireFinite(g.fanPct, "fan");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  if (in.selector % 2 == 0) {
    splitters(in.rest);
  } else {
    reader(in.rest);
  }
  return 0;
}
