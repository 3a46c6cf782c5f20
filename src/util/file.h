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
// synced) when this returns true. The file gets `mode` when one is given (a file holding a secret
// stays 0600 whatever an older one had), else a new file gets 0600 and an existing one keeps its
// mode; an existing one keeps its owner. A symbolic link or other non-regular file is written
// through, as a plain write would.
bool replaceFile(const std::string& path, const std::string& data,
                 std::optional<unsigned> mode = std::nullopt);

}  // namespace kolv::util
