#pragma once

// The backend's console output: whole lines to standard output, each prefixed with the time of
// day, written in one call so lines from the I/O thread and the console never interleave.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::devbackend {

class Printer {
 public:
  // Writes one line ("15:04:05 " + text); a line feed is added.
  void line(std::string_view text);
  // Writes several lines as one block, so another thread's line cannot land in between.
  void block(const std::vector<std::string>& lines);

 private:
  std::mutex mu_;
};

}  // namespace kolv::devbackend
