#!/usr/bin/env bash
# Signed updates through the real agent and the development backend's file server: with a trusted
# key (made here with openssl, builds signed with scripts/sign-build.sh) a signed build is handed to
# the installer; a build signed by another key, one without .sig, one carrying the other variant's
# signature and a changed build whose digest the backend sends are refused with nothing left; with
# no key the unsigned build installs as before. Runs in a private mount namespace: the update's
# fixed places (/tmp, /run, /var/log, /usr/local/lib, /etc/systemd/system) are empty tmpfs mounts
# and systemctl is a fake that records its arguments, so the machine itself is never touched.
set -euo pipefail

if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
# The source tree and the build may live under one of the places masked below (a clone in /tmp):
# each is kept on a bind mount outside them and bound back at its own path afterwards.
tree=$(cd "$(dirname "$0")/../.." && pwd)
kept=()
for path in "$tree" "$(cd "${KOLV_BUILD_DIR:-$tree/build/test}" && pwd)"; do
  stash=$(mktemp -d /var/tmp/kolv-e2e-keep.XXXXXX)
  mount --bind "$path" "$stash"
  kept+=("$path" "$stash")
done
for dir in /tmp /run /var/log /usr/local/lib /etc/systemd/system; do mount -t tmpfs tmpfs "$dir"; done
for ((i = 0; i < ${#kept[@]}; i += 2)); do
  if [ ! -d "${kept[i]}" ]; then
    mkdir -p "${kept[i]}"
    mount --bind "${kept[i + 1]}" "${kept[i]}"
  fi
  umount "${kept[i + 1]}"
  rmdir "${kept[i + 1]}"
done
# No keys file of the machine's own may count.
if [ -d /etc/kolv ]; then mount -t tmpfs tmpfs /etc/kolv; fi

source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup-deps.sh)"
SIGN=${KOLV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/scripts/sign-build.sh

fake=$E2E_DIR/tools
calls=$E2E_DIR/calls.log
mkdir -p "$fake"
: >"$calls"
cat >"$fake/systemctl" <<FAKE
#!/bin/bash
echo "systemctl \$*" >>'$calls'
FAKE
chmod +x "$fake/systemctl"
mount --bind "$fake" /usr/local/sbin

keys=$E2E_DIR/keys
builds=$E2E_DIR/builds
mkdir -p "$keys" "$builds"
openssl genpkey -algorithm ed25519 -out "$keys/trusted.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$keys/stranger.pem" 2>/dev/null
openssl pkey -in "$keys/trusted.pem" -pubout -out "$keys/update-keys.pem"
chmod 0644 "$keys/update-keys.pem"

# The "new build": any ELF file will do, the installer never runs it here.
cp /bin/true "$builds/kolv-agent"
cp /bin/true "$builds/kolv-agent-hive"
"$SIGN" "$keys/trusted.pem" "$builds/kolv-agent" >/dev/null
"$SIGN" "$keys/trusted.pem" "$builds/kolv-agent-hive" >/dev/null
cp "$builds/kolv-agent.sig" "$keys/good.sig"
sha=$(sha256sum "$builds/kolv-agent" | cut -d' ' -f1)

start_backend -files "$builds" -files-port-file "$E2E_DIR/files.port"
export KOLV_FILES_BASE=http://127.0.0.1:$(cat "$E2E_DIR/files.port")/files/kolv
UPDATE_LOG=/var/log/kolv-agent-update.log

# update EXPECTED_SHA: runs update_agent for the ubuntu build and prints its result.
update() {
  local id
  id=$(send_command update_agent "$(jq -cn --arg sha "$1" '{expectedSha256: $sha}')")
  wait_result "$id" 60
}

export KOLV_UPDATE_KEYS=$keys/update-keys.pem
start_agent
wait_heartbeat >/dev/null
wait_for_line "$AGENT_LOG" '✓ Agent updates must be signed: 1 trusted key \(0 built in, 1 from '
ok "the start-up log says one key is trusted"

r=$(update "$sha")
expect_eq "signed build: success" "$(jq -r .success <<<"$r")" true
cmp -s "$builds/kolv-agent" /tmp/kolv-agent-new || fail "the verified build is not at /tmp/kolv-agent-new"
grep -q 'Signature OK: trusted key 1 of 1' "$UPDATE_LOG" || fail "no signature line in the update log"
grep -qx 'systemctl start --no-block kolv-agent-update.service' "$calls" || fail "the installer was not started"
# The installer's two lines, and the verified digest in a root-only file of its own.
expect_eq "environment file" "$(cut -d= -f1 /run/kolv-agent-update.env | tr '\n' ' ')" "BIN NEW "
expect_eq "digest file" "$(cat /run/kolv-agent-update.sha256)" "$sha"
expect_eq "digest file mode" "$(stat -c %a /run/kolv-agent-update.sha256)" 600
ok "a signed build is verified and handed to the installer"
rm -f /tmp/kolv-agent-new /run/kolv-agent-update.env /run/kolv-agent-update.sha256
: >"$calls"

refused() {
  local what=$1 sha=$2 want=$3 r
  r=$(update "$sha")
  expect_eq "$what: success" "$(jq -r .success <<<"$r")" false
  expect_eq "$what: error" "$(jq -r .stderr <<<"$r")" "$want"
  expect_eq "$what: last update log line" "$(tail -n 1 "$UPDATE_LOG" | cut -d' ' -f2-)" "Update refused: $want"
  expect_eq "$what: files left in /tmp and /run" "$(ls -A /tmp /run | grep -c '^kolv-agent' || true)" 0
  grep -q 'kolv-agent-update.service' "$calls" && fail "$what: the installer was started"
  ok "refused: $what"
}
notverified="update signature does not verify with any trusted key"

"$SIGN" "$keys/stranger.pem" "$builds/kolv-agent" >/dev/null
refused "signed by an untrusted key" "$sha" "$notverified"

rm "$builds/kolv-agent.sig"
refused "no .sig" "$sha" "update signature missing"

cp "$builds/kolv-agent-hive.sig" "$builds/kolv-agent.sig"
refused "the hive build's signature" "$sha" "$notverified"

cp "$keys/good.sig" "$builds/kolv-agent.sig"
printf 'tampered' >>"$builds/kolv-agent"
refused "a changed build with its digest sent" "$(sha256sum "$builds/kolv-agent" | cut -d' ' -f1)" "$notverified"

# No key: the unsigned build installs as before, and the start-up log says nothing about keys.
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
unset KOLV_UPDATE_KEYS
cp /bin/true "$builds/kolv-agent"
rm -f "$builds/kolv-agent.sig"
start_agent
wait_heartbeat 2 >/dev/null
r=$(update "$sha")
expect_eq "no key, unsigned build: success" "$(jq -r .success <<<"$r")" true
cmp -s "$builds/kolv-agent" /tmp/kolv-agent-new || fail "the unsigned build is not at /tmp/kolv-agent-new"
grep -q 'updates must be signed' "$AGENT_LOG" && fail "a start-up key line without keys"
ok "without a key the update is trusted by its digest as before"

e2e_done
