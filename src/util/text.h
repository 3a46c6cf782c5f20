#pragma once

// Text rules shared by every subsystem: quoting, number and duration formatting, Unicode white
// space handling and leading-integer parsing, written once so every log line and parser agrees.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::util {

// A double-quoted text with backslash escapes; printable Unicode is kept, invalid UTF-8 bytes
// become \xNN, other control characters \uNNNN.
std::string quote(std::string_view s);

// A duration as the rig's logs show it: "1s", "30s", "1m30s", "200ms", "1.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// A number in its natural form: shortest round-trip digits, exponent form for very large or
// small magnitudes ("45.5", "50", "1e+06", "NaN", "+Inf").
std::string formatFloat(double v);

// formatFloat of the value, or "<nil>" when absent.
std::string formatOptional(const std::optional<double>& v);
std::string formatOptional(const std::optional<int64_t>& v);

// True for the Unicode white space code points.
bool isSpaceRune(char32_t r);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The text split at runs of Unicode white space; no empty words.
std::vector<std::string> fields(std::string_view s);

// The text split at every occurrence of sep (empty pieces kept, like strings.Split).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// The lines of a text, split at "\n" with a trailing "\r" removed; a final empty line after the
// last line feed is not returned.
std::vector<std::string> lines(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII lower case.
std::string toLower(std::string_view s);
// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// An integer read from the start of the text: leading blanks skipped, an optional sign, then
// decimal digits; anything after them is ignored. Absent when there are no digits or the value
// does not fit.
std::optional<int64_t> leadingInt(std::string_view s);

// A whole text parsed as a finite decimal floating-point number (surrounding white space is not
// allowed). Absent for empty text, trailing garbage, NaN and infinities.
std::optional<double> parseFiniteFloat(std::string_view s);

// A whole text parsed as a decimal integer (optional sign). Absent on anything else.
std::optional<int64_t> parseInt(std::string_view s);

// An on/off setting as rig owners write it in a file or the environment: 1/true/yes/on or
// 0/false/no/off, any letter case, surrounding white space ignored. Absent on anything else.
std::optional<bool> parseSwitch(std::string_view s);

// The text with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD, one
// replacement per byte (as Go's decoders do).
std::string toValidUTF8(std::string_view s);
// True when the text is valid UTF-8.
bool isValidUTF8(std::string_view s);

// Replaces every occurrence of from with to.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace kolv::util
