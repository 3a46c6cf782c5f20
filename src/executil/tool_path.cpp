#include "executil/tool_path.h"

#include "executil/spawn.h"
#include "util/text.h"

namespace kolv::executil {
namespace {

std::optional<std::string_view> valueOf(const std::vector<std::string>& env,
                                        std::string_view name) {
  for (const std::string_view e : env) {
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> toolOnPath(const std::vector<std::string>& env, std::string_view tool) {
  // Only a plain command name is searched for; anything else is left to the shell.
  if (tool.empty() || tool.find('/') != std::string_view::npos) return std::nullopt;
  if (valueOf(env, "BASH_FUNC_" + std::string(tool) + "%%")) return true;
  const auto path = valueOf(env, "PATH");
  if (!path) return std::nullopt;
  if (lookPathIn(tool, *path)) return true;
  // lookPathIn skips what bash would search relative to the script's working directory.
  for (const auto& dir : util::split(*path, ":"))
    if (dir.empty() || dir.front() != '/') return std::nullopt;
  return false;
}

}  // namespace kolv::executil
