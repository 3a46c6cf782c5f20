#include "agent/json_fields.h"

namespace kolv::agent {

bool keyMatchesField(std::string_view key, std::string_view field) {
  size_t k = 0;
  for (const char f : field) {
    if (k >= key.size()) return false;
    const char lf = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    const char c = key[k];
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lc == lf) {
      ++k;
      continue;
    }
    // The two non-ASCII letters that fold to ASCII ones: U+017F (ſ) to s, U+212A (K) to k.
    const std::string_view rest = key.substr(k);
    if (lf == 's' && rest.substr(0, 2) == "\xC5\xBF") {
      k += 2;
      continue;
    }
    if (lf == 'k' && rest.substr(0, 3) == "\xE2\x84\xAA") {
      k += 3;
      continue;
    }
    return false;
  }
  return k == key.size();
}

}  // namespace kolv::agent
