#include "util/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "util/fd.h"

namespace kolv::util {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string logPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view msg) {
  std::string_view body = msg;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(body);
    return;
  }
  std::string line = logPrefix();
  line.append(body);
  line.push_back('\n');
  // A log line that cannot be written is dropped: the logger never throws.
  writeAll(STDERR_FILENO, line);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace kolv::util
