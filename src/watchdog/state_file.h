#pragma once

// What the watchdog keeps across its own restarts and the machine's reboots: when it last rebooted
// the rig (/var/lib/kolv-agent/watchdog.json, replaced in one step), and a person's pause
// (/run/kolv-agent/watchdog-pause, root's alone, gone with the next boot).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::watchdog {

inline constexpr std::string_view kStateDir = "/var/lib/kolv-agent";
inline constexpr std::string_view kStateFile = "/var/lib/kolv-agent/watchdog.json";
inline constexpr std::string_view kRunDir = "/run/kolv-agent";
inline constexpr std::string_view kPauseFile = "/run/kolv-agent/watchdog-pause";

// The clocks a reboot is measured against.
struct ClockReading {
  int64_t wallUnix = 0;  // seconds since the Unix epoch
  double uptime = 0;     // seconds since boot (/proc/uptime)
  std::string bootId;    // /proc/sys/kernel/random/boot_id
};

// Reads the clocks; uptime 0 and an empty boot id when they cannot be read.
ClockReading readClocks(const executil::Host& host);

// The record of the last reboot the watchdog made, as the file holds it.
std::string encodeRebootRecord(const ClockReading& at);
std::optional<ClockReading> decodeRebootRecord(std::string_view text);

// How long ago the recorded reboot was. In the same boot (the reboot did not happen) the uptimes
// tell, whatever the wall clock did; after a reboot it was at least this boot's uptime ago, more
// when the wall clock says so (a wall clock behind the record is ignored).
std::chrono::seconds sinceReboot(const ClockReading& record, const ClockReading& now);

// The last reboot's record: nullopt when there is none; a file that cannot be read counts as no
// reboot yet, and *problem says why.
std::optional<ClockReading> loadRebootRecord(const executil::Host& host, std::string* problem);

// Writes the record (creating the folder, 0700); false with *problem on failure.
bool saveRebootRecord(const executil::Host& host, const ClockReading& at, std::string* problem);

// Pause: until the given uptime (seconds since boot, the one clock that the command and the
// service share and that no clock setting moves).
std::string encodePause(double untilUptime, int64_t untilWallUnix);
std::optional<double> decodePause(std::string_view text);

// The pause in force: its end as an uptime, when the file exists, is root's alone (not a link,
// owned by this user, not writable by others) and holds a valid pause.
std::optional<double> readPause(const executil::Host& host);

// -watchdog-pause: writes (duration > 0) or removes (0) the pause file. Returns the line to show,
// or an error with *ok false.
std::string setPause(const executil::Host& host, std::chrono::seconds duration, bool* ok);

}  // namespace kolv::watchdog
