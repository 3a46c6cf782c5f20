#pragma once

#include <optional>
#include <string>

namespace kolv::util {

// The whole content of a file, or nullopt when it cannot be opened or read. Opened O_CLOEXEC.
std::optional<std::string> readFile(const std::string& path);

// Writes data to path (created with mode when missing, truncated otherwise). False on any failure.
bool writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);

}  // namespace kolv::util
