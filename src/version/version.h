#pragma once

#include <string>

namespace kolv::version {

// Build version and date, fixed when the program is built (CMake KOLV_VERSION, KOLV_BUILD_DATE).
extern const char* const Version;
extern const char* const BuildDate;

// "dev" for an empty or "dev" version; the version alone without a build date; otherwise
// "<version> (<date>)".
std::string Label(const std::string& version, const std::string& buildDate);
std::string Label();

}  // namespace kolv::version
