#include "support/soak.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kolv::testing {

bool soakMode() {
  const char* v = std::getenv("KOLV_SOAK");
  return v && std::strcmp(v, "1") == 0;
}

int soakCount(int ci, int full) {
  return soakMode() ? full : ci;
}

void printFigure(const std::string& text) {
  // One write, so lines of concurrent tests never mix.
  const std::string line = "FIGURE " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace kolv::testing
