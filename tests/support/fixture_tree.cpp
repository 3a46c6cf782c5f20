#include "support/fixture_tree.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kolv::testing {

bool buildFixtureTree(const std::string& listing, const std::string& base) {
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
