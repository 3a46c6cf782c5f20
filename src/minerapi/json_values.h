#pragma once

// Careful reading of values from a miner's JSON answer: an answer is outside input, so a field of
// the wrong type, a negative, non-finite or absurd number, or a document nested past any real
// answer's depth gives no value instead of a wrong one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kolv::minerapi {

using json = nlohmann::json;

// Speeds above this (1 EH/s) are garbage, not a rig's figure.
inline constexpr double kMaxHashesPerSecond = 1e18;
// Share counts above this are garbage.
inline constexpr uint64_t kMaxShareCount = 1'000'000'000'000ULL;

// The document, or nullopt when the text is not JSON, is nested deeper than maxDepth (the parser
// recurses), or holds a number out of double's range. Trailing NULs and white space (cgminer-style
// APIs end their answers with a NUL) are ignored.
std::optional<json> parseAnswer(std::string_view text, int maxDepth = 32);

// The member of an object, or nullptr when v is no object or lacks it.
const json* member(const json* v, std::string_view key);
const json* member(const json& v, std::string_view key);
// The element of an array, or nullptr.
const json* element(const json* v, size_t i);

// A speed scaled by unit: a finite number from 0 to kMaxHashesPerSecond after scaling.
std::optional<double> speedValue(const json* v, double unit = 1);
// A share count: a whole number from 0 to kMaxShareCount (a float only when it is whole).
std::optional<uint64_t> countValue(const json* v);
// A text, or empty.
std::string textValue(const json* v);

// The H/s factor of a unit text such as "Mh/s", "MH/s", "kH/s", "Sol/s", "G/s"; nullopt when the
// unit is unknown.
std::optional<double> unitFactor(std::string_view unit);

}  // namespace kolv::minerapi
