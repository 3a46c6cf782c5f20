#pragma once

// Network addresses, host uptime and the board, memory and root-disk inventory.

#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::collect {

struct NetInfo {
  std::string LocalIP;
  std::string MAC;
  std::string ExternalIP;
  std::string Uptime;  // whole seconds followed by "s", or "N/A"
};

struct Motherboard {
  std::string Manufacturer;
  std::string Model;
};

struct RAM {
  std::string Model;
  std::string Total;  // free -h form, "Gi" written "GB"
  std::string Used;
};

struct SSD {
  std::string Model;
  std::string Total;  // df -h form
  std::string Used;
  std::string Free;
};

NetInfo Network(const executil::Host& host, const executil::Deadline& ctx);
Motherboard MotherBoard(const executil::Host& host, const executil::Deadline& ctx);
RAM RAMInfo(const executil::Host& host, const executil::Deadline& ctx);
SSD SSDInfo(const executil::Host& host, const executil::Deadline& ctx);

// The first non-empty model in `lsblk -P -o MODEL` lines (MODEL="..." with \xNN escapes).
std::string modelFromLsblkPairs(std::string_view pairs);

// "90" -> "90s"; an empty (or blank) text -> "N/A".
std::string formatUptime(std::string_view seconds);

// The what-is-my-IP host: KOLV_EXTERNAL_IP_HOST from the environment, else the built-in one.
std::string externalIPHost();

}  // namespace kolv::collect
