#pragma once

// The connection to the backend as the rest of the agent sees it: something that sends whole text
// frames. Every data frame is written while holding the connection's write mutex (connWriteMu).
// Tasks keep the Link (shared pointers) so a write after the connection was lost or replaced fails
// cleanly instead of touching freed memory.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json.h"

namespace kolv::wire {

class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one text frame; false with the error text when the connection cannot take it.
  // Callers hold the link's write mutex.
  virtual bool writeText(std::string_view frame, std::string* err) = 0;
};

// One connection and its write mutex, shared with every task started for that connection.
struct Link {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<std::mutex> writeMu;
};

// Writes one text frame while holding the link's write mutex.
bool writeFrame(const Link& link, std::string_view frame, std::string* err = nullptr);

// Writes the JSON encoding followed by one line feed, while holding the link's write mutex.
bool writeJSON(const Link& link, const json& v, std::string* err = nullptr);

// When the oldest data-frame write still under way (on any connection) began, or nullopt when no
// write is under way: a write that never ends is how a stalled peer wedges the agent.
std::optional<std::chrono::steady_clock::time_point> oldestWriteStart();

}  // namespace kolv::wire
