#include "printer.h"

#include <unistd.h>

#include <ctime>

#include "util/fd.h"

namespace kolv::devbackend {
namespace {

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void Printer::line(std::string_view text) {
  block({std::string(text)});
}

void Printer::block(const std::vector<std::string>& lines) {
  const std::string stamp = timeOfDay();
  std::string out;
  for (const auto& l : lines) {
    out += stamp;
    out += l;
    out += '\n';
  }
  std::lock_guard lock(mu_);
  // A closed terminal must not stop the backend: what cannot be written is dropped.
  util::writeAll(STDOUT_FILENO, out);
}

}  // namespace kolv::devbackend
