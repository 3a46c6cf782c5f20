#pragma once

// JSON as the backend reads it: map keys in ascending byte order (nlohmann::json), record fields in
// declaration order (nlohmann::ordered_json), whole-number doubles without a fraction, invalid
// UTF-8 replaced instead of thrown.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kolv::wire {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A JSON number for a measured value: a whole-number double in the exactly representable range
// becomes an integer (written "250", not "250.0"); other values stay doubles.
json number(double v);

// Compact encoding; bad UTF-8 bytes are replaced with U+FFFD. Non-finite numbers are written as
// null by this function; use encodeChecked where they must be an error.
std::string encode(const json& v);
std::string encode(const ordered_json& v);

// Like encode, but fails with Go's encoder text ("json: unsupported value: NaN") when the value
// holds a non-finite number. Returns nullopt and sets err on failure.
std::optional<std::string> encodeChecked(const json& v, std::string* err);

// Decodes a text as a JSON value; nullopt and the decoder's message on failure. Never throws.
std::optional<json> decode(std::string_view text, std::string* err);

// Reads a key of an object: the text, or empty when the value is missing or not a string.
std::string getString(const json& obj, std::string_view key);
// The number, or nullopt when missing or not a JSON number.
std::optional<double> getNumber(const json& obj, std::string_view key);

}  // namespace kolv::wire
