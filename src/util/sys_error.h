#pragma once

// Operating-system errors worded the way the rest of the agent's messages are: the lower-case-first
// strerror text, and "op path: text" for an operation on a file.

#include <string>
#include <string_view>

namespace kolv::util {

// strerror in its lower-case-first form ("no such file or directory"); an all-capital word such as
// "STREAMS" keeps its case.
std::string errnoText(int err);

// "open /tmp/x: permission denied" for op "open", path "/tmp/x" and EACCES.
std::string pathError(std::string_view op, std::string_view path, int err);

}  // namespace kolv::util
