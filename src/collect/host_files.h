#pragma once

// Reading the host's own files (/sys, /proc, /etc) through the host's root, so every reader can be
// pointed at a fixture tree. Paths given here are host paths such as "/sys/class/hwmon".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executil/runner.h"

namespace kolv::collect {

// The whole content of a host file, or nullopt when it cannot be read.
std::optional<std::string> readHostFile(const executil::Host& host, std::string_view path);

// The content of a host file with surrounding white space trimmed, or nullopt when unreadable.
std::optional<std::string> readHostFileTrimmed(const executil::Host& host, std::string_view path);

// A sysfs counter or sensor: the trimmed file parsed as a signed decimal integer. Only a value
// above 0 is a reading (drivers write 0 for "no data"); anything else is nullopt.
std::optional<int64_t> readSysfsInt(const executil::Host& host, std::string_view path);

// The host paths dir + "/" + name of the entries of dir whose names begin with prefix, in
// byte-wise order of their names (hwmon0, hwmon1, hwmon10, hwmon2 ...). Empty when dir cannot be
// listed.
std::vector<std::string> listHostDir(const executil::Host& host, std::string_view dir,
                                     std::string_view prefix);

// The ids of the host's processes (the numeric entries of /proc), in ascending order.
std::vector<int64_t> listProcessIds(const executil::Host& host);

// The targets of a process's descriptor links (/proc/<pid>/fd: "/dev/dri/renderD128",
// "socket:[12345]"); empty when the process is gone or not readable.
std::vector<std::string> descriptorTargets(const executil::Host& host, int64_t pid);

// True when the host runs HiveOS (/etc/hive-release exists, or /etc/os-release mentions hive).
// Asked afresh on every call; a failed check answers false.
bool isHiveOS(const executil::Host& host, const executil::Deadline& deadline);

}  // namespace kolv::collect
