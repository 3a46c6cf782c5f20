#include "printer.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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

void writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed terminal must not stop the backend
    data.remove_prefix(static_cast<size_t>(n));
  }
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
  writeAll(out);
}

}  // namespace kolv::devbackend
