#include "util/guarded.h"

#include "util/log.h"

namespace kolv::util {

void logEscaped(std::string_view what, std::string_view reason) noexcept {
  try {
    logf("ERROR: {}: {}", what, reason);
  } catch (...) {
    // Out of memory even for the line: the failure goes unlogged rather than ending the program.
  }
}

}  // namespace kolv::util
