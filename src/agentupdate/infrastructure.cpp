#include "agentupdate/infrastructure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentupdate/host_ops.h"
#include "util/file.h"
#include "util/sys_error.h"

namespace kolv::agentupdate {

const std::string_view kInstallScript = R"SCRIPT(#!/bin/bash
# Installs the agent build that kolv-agent downloaded and verified, and puts the old build back
# when the new one does not come up. kolv-agent starts it as a job of its own (the
# kolv-agent-update unit, an at job or a transient unit) because it stops the agent's service.
set -uo pipefail

LOG=/var/log/kolv-agent-update.log
ENV_FILE=/run/kolv-agent-update.env
NEW=/tmp/kolv-agent-new
BACKUP=/tmp/kolv-agent-backup
BIN=/usr/bin/kolv-agent-bin

log() {
  echo "$(date -Is) $*" | tee -a "$LOG"
}

# Anyone may write to /tmp: a file there counts only when it is a regular file of our own, not a
# link and not something another user left under the name.
own_file() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]
}

rollback() {
  if own_file "$BACKUP"; then
    log "rollback"
    mv -f "$BACKUP" "$BIN"
    chmod +x "$BIN"
  fi
  systemctl start kolv-agent 2>/dev/null || true
}

if [ -f "$ENV_FILE" ]; then
  . "$ENV_FILE"
fi

log "=== install phase BIN=$BIN ==="

if ! own_file "$NEW"; then
  log "missing $NEW"
  exit 1
fi

log "stop kolv-agent"
systemctl stop kolv-agent 2>/dev/null || true

# A backup left by an earlier run must never be restored over this one's binary.
rm -rf -- "$BACKUP"
if [ -f "$BIN" ]; then
  # Copied into a fresh file of our own and renamed into place, so nobody racing for the name in
  # /tmp can own or change the backup.
  tmp=$(mktemp "$BACKUP.XXXXXX") &&
    cp -f -- "$BIN" "$tmp" &&
    chmod --reference="$BIN" -- "$tmp" &&
    mv -fT -- "$tmp" "$BACKUP" ||
    rm -f -- "$tmp"
fi

mv -f "$NEW" "$BIN"
chmod +x "$BIN"

log "start kolv-agent"
if ! systemctl start kolv-agent; then
  rollback
  exit 1
fi

sleep 2

if systemctl is-active --quiet kolv-agent; then
  log "success"
  rm -f -- "$BACKUP" "$ENV_FILE"
  exit 0
fi

log "not active"
rollback
exit 1
)SCRIPT";

const std::string_view kUpdateUnit =
    "[Unit]\n"
    "Description=KOLV Agent Self-Update Install\n"
    "DefaultDependencies=no\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "RemainAfterExit=no\n"
    "ExecStart=/usr/local/lib/kolv/run-update.sh\n"
    "StandardOutput=append:/var/log/kolv-agent-update.log\n"
    "StandardError=append:/var/log/kolv-agent-update.log\n";

namespace {

// Creates dir and its missing parents with mode 0755 (less the umask).
Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return util::pathError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return util::pathError("mkdir", dir, errno);
  return std::nullopt;
}

// Rewrites path with want unless it already holds exactly that. True when it wrote.
bool needsWrite(const std::string& path, std::string_view want) {
  const auto have = util::readFile(path);
  return !have || *have != want;
}

}  // namespace

Error ensureUpdateInfrastructure(const executil::Host& host) {
  if (Error err = mkdirAll(host.path(kLibDir))) return err;

  const std::string script = host.path(kInstallScriptPath);
  if (needsWrite(script, kInstallScript)) {
    if (Error err = writeWholeFile(script, kInstallScript, 0755))
      return "write run-update.sh: " + *err;
  }

  const std::string unit = host.path(kUnitPath);
  if (needsWrite(unit, kUpdateUnit)) {
    if (Error err = writeWholeFile(unit, kUpdateUnit, 0644)) return "write unit: " + *err;
    runTool(host, "systemctl", {"daemon-reload"});
  }
  return std::nullopt;
}

}  // namespace kolv::agentupdate
