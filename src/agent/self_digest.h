#pragma once

#include <string>

namespace kolv::agent {

// The SHA-256 digest of the running executable (/proc/self/exe) as 64 lowercase hexadecimal
// digits, or empty text when it cannot be opened or read.
std::string computeSelfSHA256();

// The same digest of any file; empty text on any failure. The file is read in pieces.
std::string fileSHA256(const std::string& path);

}  // namespace kolv::agent
