#pragma once

// The fixed places of a self-update. Every one is a path on the real host; code reaches it through
// executil::Host::path so tests can point the whole update at a temporary tree.

#include <optional>
#include <string>
#include <string_view>

namespace kolv::agentupdate {

// The outcome of an update step: nullopt on success, otherwise the error text.
using Error = std::optional<std::string>;

// Holds the install script.
inline constexpr std::string_view kLibDir = "/usr/local/lib/kolv";
// The installer that swaps the binary and rolls back; runs outside the agent's service.
inline constexpr std::string_view kInstallScriptPath = "/usr/local/lib/kolv/run-update.sh";
// The oneshot unit that runs the install script.
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/kolv-agent-update.service";
inline constexpr std::string_view kUnitName = "kolv-agent-update.service";
// The verified new build, waiting for the installer.
inline constexpr std::string_view kNewBinaryPath = "/tmp/kolv-agent-new";
// Tells the installer which binary to replace (BIN) and with what (NEW): exactly those two lines,
// which people and other tools read too.
inline constexpr std::string_view kEnvFilePath = "/run/kolv-agent-update.env";
// The SHA-256 the agent verified NEW against, for the installer alone (root-only).
inline constexpr std::string_view kDigestFilePath = "/run/kolv-agent-update.sha256";
// Shared by the agent's update steps, the install script and the update unit's output.
inline constexpr std::string_view kLogPath = "/var/log/kolv-agent-update.log";
// Where the packaged agent lives; used when the running binary's path cannot be found.
inline constexpr std::string_view kFallbackBinPath = "/usr/bin/kolv-agent-bin";

}  // namespace kolv::agentupdate
