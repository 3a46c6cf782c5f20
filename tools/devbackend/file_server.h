#pragma once

// A folder of agent builds (and their .sig files) served over plain HTTP on a port of its own, as
// the update file server would: a person points an agent's KOLV_FILES_BASE at it and tries an
// update, signed or not, from the console.

#include <optional>
#include <string>
#include <string_view>

#include "http_types.h"
#include "printer.h"

namespace kolv::devbackend {

// The path under which the builds are served (the file server's "/files/kolv").
inline constexpr std::string_view kFilesPath = "/files/kolv";

// Answers GET (or HEAD) "/files/kolv/NAME" with the file NAME of dir: a plain name, no folders,
// no hidden files. Anything else is 404 (405 for other methods). Every answer is shown on printer.
HttpReply serveBuildFile(const std::string& dir, const HttpRequest& req, Printer& printer);

// The whole content of dir/name, or nullopt when name is not a plain file name or cannot be read.
std::optional<std::string> readBuildFile(const std::string& dir, std::string_view name);

}  // namespace kolv::devbackend
