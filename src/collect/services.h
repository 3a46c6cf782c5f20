#pragma once

// Running systemd services, listed only when AGENT_SERVICES is "on".

#include <string>
#include <vector>

#include "executil/runner.h"

namespace kolv::collect {

struct Service {
  std::string name;
  bool active = false;
  std::string uptime;       // not measured: always empty
  std::string description;  // not measured: always empty
};

// At most five running services without their ".service" ending; otherwise the single placeholder
// record {Name "N/A", Active false}. Never empty.
std::vector<Service> Services(const executil::Host& host, const executil::Deadline& deadline);

}  // namespace kolv::collect
