#pragma once

// The scriptable mode's record: every frame an agent sends, every registration and every
// connection event, appended to a file as one JSON object per line so a test can follow it live.

#include <string>

#include "util/fd.h"
#include "wire/json.h"

namespace kolv::devbackend {

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens (creates, mode 0600, or appends to) the record file; false with the reason on failure.
  bool open(const std::string& path, std::string* err);
  // Appends the entry as one line; does nothing when no file is open.
  void record(const wire::json& entry);

 private:
  util::UniqueFd fd_;
};

}  // namespace kolv::devbackend
