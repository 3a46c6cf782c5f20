#pragma once

// The steps behind the NVIDIA card reader, declared for its fuzz target: the pure parsers of
// nvidia-smi's output and the desktop-process filter the AMD reader shares.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::collect {

// The lines of a text, trimmed, empty ones dropped.
std::vector<std::string> splitNonEmpty(std::string_view text);
// The comma-separated fields of one line, trimmed; empty fields kept.
std::vector<std::string> splitCSV(std::string_view line);
// A trimmed decimal number; absent for not-available markers and non-finite values.
std::optional<double> parseFloatPtr(std::string_view text);
// The first name that is not the desktop server or shell, or empty.
std::string firstNonExcluded(const std::vector<std::string>& names);
// The trimmed i-th entry, or def when the list is shorter.
std::string pick(const std::vector<std::string>& list, size_t i, const std::string& def);

}  // namespace kolv::collect
