#include "agent.h"

#include <fmt/format.h>

namespace kolv::devbackend {

std::string Agent::label() const {
  return machine_.empty() ? fmt::format("#{}", id_) : fmt::format("#{} {}", id_, machine_);
}

}  // namespace kolv::devbackend
