#pragma once

#include <string>
#include <string_view>

#include "wire/conn.h"

namespace kolv::shell {

// Offered every inbound message the core could decode, before the core routes it. Returns true for
// the four shell message types (also when their fields are missing or bad).
bool HandleMessage(const wire::Link& link, const std::string& machine, std::string_view raw);

}  // namespace kolv::shell
