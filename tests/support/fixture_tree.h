#pragma once

// Builds a file tree from a fixture listing, the shape the captured sysfs and /proc samples are
// kept in: one "path<TAB>content" per line, or "path -><TAB>target" for a symbolic link; "\n" and
// "\0" in the content stand for a line break and a NUL, and a file gets the trailing line break the
// kernel writes. Lines starting with "#" are comments. Header-only, so benchmarks can use it too.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kolv::testing {

// Creates every entry of the listing under base; false when the listing cannot be read or an
// entry cannot be made.
inline bool buildFixtureTree(const std::string& listing, const std::string& base) {
  std::ifstream in(listing);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    std::string path = line.substr(0, tab);
    const std::string value = line.substr(tab + 1);
    const bool link = path.size() > 3 && path.ends_with(" ->");
    if (link) path.resize(path.size() - 3);
    const std::filesystem::path p = std::filesystem::path(base) / path;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (link) {
      std::filesystem::create_symlink(value, p, ec);
      if (ec) return false;
      continue;
    }
    std::string content;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() &&
          (value[i + 1] == 'n' || value[i + 1] == '0')) {
        content += value[++i] == 'n' ? '\n' : '\0';
      } else {
        content += value[i];
      }
    }
    if (content.empty() || content.back() != '\0') content += '\n';
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out) return false;
  }
  return true;
}

}  // namespace kolv::testing
