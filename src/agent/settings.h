#pragma once

#include <string>

namespace kolv::agent {

// The four resolved settings that start-up hands to the session loop.
struct Settings {
  std::string wsAddr;
  std::string token;
  std::string machine;
  int interval = 5;  // seconds, always at least 1
};

}  // namespace kolv::agent
