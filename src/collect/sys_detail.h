#pragma once

// The steps behind the inventory readers, declared for their tests: the pure parsers of lsblk and
// uptime texts, and where the public address is asked for.

#include <string>
#include <string_view>

namespace kolv::collect {

// The first non-empty model in `lsblk -P -o MODEL` lines (MODEL="..." with \xNN escapes).
std::string modelFromLsblkPairs(std::string_view pairs);

// "90" -> "90s"; an empty (or blank) text -> "N/A".
std::string formatUptime(std::string_view seconds);

// The what-is-my-IP host: KOLV_EXTERNAL_IP_HOST from the environment, else the built-in one.
std::string externalIPHost();

}  // namespace kolv::collect
