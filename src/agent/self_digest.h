#pragma once

#include <string>

namespace kolv::agent {

// The SHA-256 digest of the running executable (/proc/self/exe) as 64 lowercase hexadecimal
// digits, or empty text when it cannot be opened or read.
std::string computeSelfSHA256();

}  // namespace kolv::agent
