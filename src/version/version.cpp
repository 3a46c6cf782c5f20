#include "version/version.h"

namespace kolv::version {

const char* const Version = KOLV_VERSION;
const char* const BuildDate = KOLV_BUILD_DATE;

std::string Label(const std::string& version, const std::string& buildDate) {
  if (version.empty() || version == "dev") return "dev";
  if (buildDate.empty()) return version;
  return version + " (" + buildDate + ")";
}

std::string Label() { return Label(Version, BuildDate); }

}  // namespace kolv::version
