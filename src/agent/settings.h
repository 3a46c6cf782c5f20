#pragma once

#include <optional>
#include <string>

#include "wire/listen_address.h"

namespace kolv::agent {

// The resolved settings that start-up hands to the session loop.
struct Settings {
  std::string wsAddr;
  std::string token;
  std::string machine;
  int interval = 5;                                  // seconds, always at least 1
  std::optional<wire::ListenAddress> metricsListen;  // the scrape listener's address; unset: off
};

}  // namespace kolv::agent
