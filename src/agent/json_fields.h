#pragma once

// Reading the agent's small JSON records (configuration file, registration answer) with the usual
// lenient rules: a key matches a field name regardless of letter case.

#include <string_view>

namespace kolv::agent {

// Whether a JSON object key names the field: exact, or equal under Unicode simple case folding
// (which for the ASCII field names means ASCII case plus "ſ" for s and the Kelvin sign for k).
bool keyMatchesField(std::string_view key, std::string_view field);

}  // namespace kolv::agent
