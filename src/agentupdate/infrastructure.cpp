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
# Every step the way back depends on is checked: without a backup nothing is swapped, BIN is only
# ever replaced whole, and "success" means the new build's digest at BIN and an active service.
set -uo pipefail

LOG=/var/log/kolv-agent-update.log
ENV_FILE=/run/kolv-agent-update.env
DIGEST_FILE=/run/kolv-agent-update.sha256
NEW=/tmp/kolv-agent-new
BACKUP=/tmp/kolv-agent-backup
BIN=/usr/bin/kolv-agent-bin
# The SHA-256 the agent verified NEW against (from DIGEST_FILE); taken from NEW itself when absent.
NEW_SHA256=
OLD_SHA256=

log() {
  echo "$(date -Is) $*" | tee -a "$LOG"
}

# A tool's error output as one log line.
oneline() {
  local text=$1
  echo "${text//$'\n'/; }"
}

# Anyone may write to /tmp: a file there counts only when it is a regular file of our own, not a
# link and not something another user left under the name.
own_file() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]
}

digest() {
  local out
  out=$(sha256sum <"$1") || return 1
  echo "${out%% *}"
}

# Copies $1 to $2 through a fresh file of our own beside $2, proves the copy is the build with
# digest $3 and renames it into place in one step. So $2 is at every moment the old or the new
# file, never part of one (a plain mv from /tmp to another file system truncates its target and
# copies into it), and nobody racing for a name in /tmp can own or change the result.
copy_checked() {
  local src=$1 dest=$2 want=$3 tmp got
  tmp=$(mktemp "$dest.XXXXXX") || return 1
  if cp -f -- "$src" "$tmp" && chmod --reference="$src" -- "$tmp" && chmod +x -- "$tmp" &&
    got=$(digest "$tmp"); then
    if [ "$got" != "$want" ]; then
      echo "$src has SHA-256 $got, expected $want" >&2
    elif mv -fT -- "$tmp" "$dest"; then
      return 0
    fi
  fi
  rm -f -- "$tmp"
  return 1
}

start_service() {
  systemctl start kolv-agent 2>/dev/null || log "start kolv-agent failed"
}

backup_failed() {
  log "backup of $BIN failed, update stopped: $(oneline "$1")"
  start_service
  exit 1
}

rollback() {
  if [ -n "$OLD_SHA256" ] && [ "$(digest "$BIN" 2>/dev/null)" = "$OLD_SHA256" ]; then
    log "old build kept at $BIN"
    rm -f -- "$BACKUP"
  elif own_file "$BACKUP"; then
    log "rollback"
    if err=$(copy_checked "$BACKUP" "$BIN" "$OLD_SHA256" 2>&1); then
      rm -f -- "$BACKUP"
    else
      log "rollback failed, backup kept at $BACKUP: $(oneline "$err")"
    fi
  fi
  start_service
}

if [ -f "$ENV_FILE" ]; then
  . "$ENV_FILE"
fi
# Only a digest root alone could have written counts.
if own_file "$DIGEST_FILE" && [ "$(stat -c %a "$DIGEST_FILE")" = 600 ]; then
  read -r NEW_SHA256 <"$DIGEST_FILE" || true
  [[ "$NEW_SHA256" =~ ^[0-9a-f]{64}$ ]] || NEW_SHA256=
fi

log "=== install phase BIN=$BIN ==="

if ! own_file "$NEW"; then
  log "missing $NEW"
  exit 1
fi
if [ -z "$NEW_SHA256" ] && ! NEW_SHA256=$(digest "$NEW"); then
  log "cannot read $NEW"
  exit 1
fi

log "stop kolv-agent"
systemctl stop kolv-agent 2>/dev/null || true

# A backup left by an earlier run must never be restored over this one's binary.
rm -rf -- "$BACKUP"
if [ -f "$BIN" ]; then
  # Without a whole backup a failing new build could not be undone: nothing is swapped then.
  if ! OLD_SHA256=$(digest "$BIN" 2>&1); then
    backup_failed "cannot read $BIN: $OLD_SHA256"
  elif ! err=$(copy_checked "$BIN" "$BACKUP" "$OLD_SHA256" 2>&1); then
    backup_failed "$err"
  fi
fi

if ! err=$(copy_checked "$NEW" "$BIN" "$NEW_SHA256" 2>&1); then
  log "install of $NEW over $BIN failed: $(oneline "$err")"
  rollback
  exit 1
fi
rm -f -- "$NEW"

log "start kolv-agent"
if ! systemctl start kolv-agent; then
  rollback
  exit 1
fi

sleep 2

if systemctl is-active --quiet kolv-agent; then
  if [ "$(digest "$BIN")" = "$NEW_SHA256" ]; then
    log "success"
    rm -f -- "$BACKUP" "$ENV_FILE" "$DIGEST_FILE"
    exit 0
  fi
  log "installed $BIN is not the new build"
  systemctl stop kolv-agent 2>/dev/null || true
else
  log "not active"
fi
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
