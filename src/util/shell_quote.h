#pragma once

#include <string>
#include <string_view>

namespace kolv::util {

// One single-quoted shell word: every ' inside becomes '\'' . Every host or backend text that goes
// into a bash command line passes through here.
std::string shellQuote(std::string_view s);

}  // namespace kolv::util
