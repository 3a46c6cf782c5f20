#pragma once

// Running systemd services, listed only when AGENT_SERVICES is "on".

#include <string>
#include <vector>

#include "executil/runner.h"

namespace kolv::collect {

struct Service {
  std::string Name;
  bool Active = false;
  std::string Uptime;       // not measured: always empty
  std::string Description;  // not measured: always empty
};

// At most five running services without their ".service" ending; otherwise the single placeholder
// record {Name "N/A", Active false}. Never empty.
std::vector<Service> Services(const executil::Host& host, const executil::Deadline& ctx);

}  // namespace kolv::collect
