#pragma once

// Standard base64 with padding, as terminal messages and update signatures carry raw bytes.

#include <optional>
#include <string>
#include <string_view>

namespace kolv::util {

// The encoded length of n bytes.
constexpr size_t base64Length(size_t n) {
  return (n + 2) / 3 * 4;
}

// Encodes n bytes (n < 2^31) into out, which must hold base64Length(n) + 1 characters: the text is
// followed by a NUL. Returns the length of the text.
size_t base64EncodeTo(const unsigned char* in, size_t n, char* out);

// The encoded text of raw bytes.
std::string base64Encode(std::string_view raw);

// Decodes standard base64 with padding. Line feeds and carriage returns are skipped; any other
// character outside the alphabet, missing or misplaced padding gives nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kolv::util
