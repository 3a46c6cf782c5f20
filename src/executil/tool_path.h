#pragma once

// Whether a script's command name would be found when the script runs under a given environment,
// looked up the way bash looks it up: an exported function of that name, then each directory of
// PATH in turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::executil {

// True when `tool` would be found under env ("NAME=value" entries), false when it would not, and
// nullopt when that cannot be told without the shell: no PATH, or a PATH with an empty or relative
// directory, which depends on the directory the script runs in.
std::optional<bool> toolOnPath(const std::vector<std::string>& env, std::string_view tool);

}  // namespace kolv::executil
