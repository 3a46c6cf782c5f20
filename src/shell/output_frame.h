#pragma once

// The shell_output frame of one session, built in a buffer that is reused for every read so bulk
// terminal output costs a base64 pass and two copies, not a JSON tree per chunk.

#include <string>
#include <string_view>

namespace kolv::shell {

class OutputFrame {
 public:
  // maxChunk is the usual largest number of raw bytes per frame (the buffer grows past it).
  OutputFrame(std::string_view sessionId, size_t maxChunk);

  // {"data":"<base64>","sessionId":"<id>","type":"shell_output"} and a line feed, as writeJSON
  // would write it. The view stays valid until the next call.
  std::string_view build(const unsigned char* data, size_t n);

 private:
  std::string buf_;
  std::string tail_;
  size_t maxChunk_;
};

}  // namespace kolv::shell
