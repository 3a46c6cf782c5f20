#pragma once

// Network addresses, host uptime and the board, memory and root-disk inventory.

#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::collect {

struct NetInfo {
  std::string localIP;
  std::string mac;
  std::string externalIP;
  std::string uptime;  // whole seconds followed by "s", or "N/A"
};

struct Motherboard {
  std::string manufacturer;
  std::string model;
};

struct RAM {
  std::string model;
  std::string total;  // free -h form, "Gi" written "GB"
  std::string used;
};

struct SSD {
  std::string model;
  std::string total;  // df -h form
  std::string used;
  std::string free;
};

NetInfo Network(const executil::Host& host, const executil::Deadline& deadline);
Motherboard MotherBoard(const executil::Host& host, const executil::Deadline& deadline);
RAM RAMInfo(const executil::Host& host, const executil::Deadline& deadline);
SSD SSDInfo(const executil::Host& host, const executil::Deadline& deadline);

// The first non-empty model in `lsblk -P -o MODEL` lines (MODEL="..." with \xNN escapes).
std::string modelFromLsblkPairs(std::string_view pairs);

// "90" -> "90s"; an empty (or blank) text -> "N/A".
std::string formatUptime(std::string_view seconds);

// The what-is-my-IP host: KOLV_EXTERNAL_IP_HOST from the environment, else the built-in one.
std::string externalIPHost();

}  // namespace kolv::collect
