#pragma once

// SHA-256 digests of files, as the agent reports its own and checks update builds.

#include <string>

namespace kolv::util {

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits; empty text on any failure.
// The file is read in pieces.
std::string fileSHA256(const std::string& path);

}  // namespace kolv::util
