#pragma once

// Network addresses, host uptime and the board, memory and root-disk inventory.

#include <string>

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

}  // namespace kolv::collect
