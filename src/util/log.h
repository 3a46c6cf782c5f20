#pragma once

// The agent core's logger: every line goes to standard error as one write, prefixed with the local
// date and time "2006/01/02 15:04:05 ", so lines from many threads never interleave.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kolv::util {

// Writes one line (a line feed is added unless the message ends with one).
void logLine(std::string_view msg);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string logPrefix();

// Tests capture log lines (without prefix and line feed) by installing a sink; an empty function
// restores standard error. The sink is called under the logger's lock.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace kolv::util
