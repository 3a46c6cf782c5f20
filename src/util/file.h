#pragma once

#include <optional>
#include <string>

namespace kolv::util {

// The whole content of a file, or nullopt when it cannot be opened or read. Opened O_CLOEXEC.
std::optional<std::string> readFile(const std::string& path);

// Writes data to path (created with mode when missing, truncated otherwise). False on any failure.
bool writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);

// Replaces path with data through a temporary file in the same directory: readers see the old or
// the new content, never a truncated file, and the new content is on disk (file and directory
// synced) when this returns true. A new file gets mode 0600; an existing one keeps its mode and
// owner. A symbolic link or other non-regular file is written through, as a plain write would.
bool replaceFile(const std::string& path, const std::string& data);

}  // namespace kolv::util
