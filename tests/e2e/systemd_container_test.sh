#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 root made by mmdebstrap (kept under the build
# folder and reused: the container boots it read-only with a throw-away overlay), booted with
# systemd-nspawn on a private network, the package installed with apt, the development backend
# inside it on 127.0.0.1. One boot, checked in order:
#   - Type=notify: the unit is active only once the agent said READY; `systemctl status` shows the
#     agent's status line;
#   - the watchdog (a short WatchdogSec for the test) restarts an agent that stops (SIGSTOP);
#   - `nohup sleep` and a `screen` session started by commands outlive `systemctl restart`;
#   - a self-update from the backend's file server runs as kolv-agent-update.service, and the new
#     build runs;
#   - an upgrade of the package pushed as a command (apt-get install ./…deb) is answered, ends with
#     the package "ii" and the new version running;
#   - a purge leaves nothing of the package behind.
# Skipped (exit 77, with the reason) only where this machine cannot boot a container: not root, or
# nspawn's container does not start or its systemd never finishes booting.
set -euo pipefail
: "${KOLV_BUILD_DIR:?}" "${KOLV_SOURCE_DIR:?}"

skip() {
  echo "SKIP: $*" >&2
  E2E_FAILED=0
  exit 77
}
[ "$(id -u)" = 0 ] || skip "booting a container needs root"
source "$(dirname "$0")/lib.sh"
for tool in systemd-nspawn mmdebstrap cpack dpkg-deb sha256sum perl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-deps.sh)"
done
t0=$SECONDS
elapsed() { echo "$((SECONDS - t0))s"; }

work=$E2E_DIR
NSPAWN_PID=
container_cleanup() {
  local status=$?
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    if [ "$status" != 0 ] && [ "$status" != 77 ]; then
      echo "----- the container's journal (last 60 lines)" >&2
      in_ct journalctl --no-pager -n 60 2>/dev/null >&2 || true
    fi
    # SIGTERM makes nspawn power the container off; SIGKILL if it does not within 20 s.
    kill -TERM "$NSPAWN_PID" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$NSPAWN_PID" 2>/dev/null || true
    wait "$NSPAWN_PID" 2>/dev/null || true
  fi
  e2e_cleanup
  exit "$status"
}
trap container_cleanup EXIT

# --- The root (tests/e2e/container_root.sh: made once, kept under the build folder).
root=$KOLV_BUILD_DIR/nspawn-root
"$(dirname "$0")/container_root.sh" "$root" "$work/mmdebstrap.log" || fail "the container's root could not be made"
echo "root ready at $(elapsed)"

# --- The packages: this build's, and an upgrade of it (version 2.0.2, the same code with its
# version stamp changed) to push as a command; a third stamp for the self-update's build.
shared=$work/shared
mkdir -p "$shared/files" "$work/out"
(cd "$KOLV_BUILD_DIR" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/kolv-agent_*.deb)
version=$(dpkg-deb -f "$deb" Version)
old_tag="v$version"
[ ${#old_tag} -eq 6 ] || fail "the version stamp $old_tag is not of the form vX.Y.Z"
cp "$deb" "$shared/kolv-agent_old.deb"
# restamp FILE TAG: the build with its version text changed (same length, so nothing moves).
restamp() {
  local n
  n=$(grep -c -a -F "$old_tag" "$1" || true)
  [ "$n" -ge 1 ] || fail "no version text $old_tag in $1"
  OLD=$old_tag NEW=$2 perl -pi -e 's/\Q$ENV{OLD}\E/$ENV{NEW}/g' "$1"
}
dpkg-deb -R "$deb" "$work/upgrade"
bin=$work/upgrade/usr/bin/kolv-agent-bin
cp "$bin" "$shared/files/kolv-agent"
restamp "$shared/files/kolv-agent" v2.0.9
restamp "$bin" v2.0.2
sed -i "s/^Version: .*/Version: 2.0.2/" "$work/upgrade/DEBIAN/control"
sed -i "s|^[0-9a-f]*  usr/bin/kolv-agent-bin\$|$(md5sum <"$bin" | cut -d' ' -f1)  usr/bin/kolv-agent-bin|" \
  "$work/upgrade/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip -b "$work/upgrade" "$shared/kolv-agent_2.0.2.deb" >/dev/null
update_sha=$(sha256sum "$shared/files/kolv-agent" | cut -d' ' -f1)
cp "$BACKEND_BIN" "$shared/kolv-devbackend"
echo "packages ready at $(elapsed)"

# --- Boot. nspawn runs in this test's own unit and registers nowhere (no machined needed).
nspawn_args=(-q -D "$root" --volatile=overlay --private-network --register=no --keep-unit
  --bind="$shared:/kolv-test" -b)
systemd-nspawn "${nspawn_args[@]}" </dev/null >"$work/boot.log" 2>&1 &
NSPAWN_PID=$!
leader=
for _ in $(seq 300); do
  leader=$(pgrep -P "$NSPAWN_PID" -x systemd || true)
  [ -n "$leader" ] && break
  kill -0 "$NSPAWN_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  kill -0 "$NSPAWN_PID" 2>/dev/null || wait "$NSPAWN_PID" || true
  skip "this machine cannot boot a container: $(tail -n 5 "$work/boot.log" | tr '\n' ' ')"
fi
# in_ct CMD...: runs CMD inside the container (all its namespaces), with a plain environment.
in_ct() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
# Until its manager answers (its socket appears a moment after it starts) and the boot is done.
state=
for _ in $(seq 900); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  kill -0 "$NSPAWN_PID" 2>/dev/null || break
  sleep 0.1
done
case $state in
  running | degraded) ;;
  *) skip "the container's systemd did not finish booting (${state:-no answer}): $(tail -n 5 "$work/boot.log" | tr '\n' ' ')" ;;
esac
echo "booted at $(elapsed)"

# --- The backend, as a unit of the container, and the package.
in_ct systemd-run -q --unit=kolv-devbackend /kolv-test/kolv-devbackend -port 4545 -no-console \
  -record /kolv-test/record.jsonl -files /kolv-test/files -files-port 4546 \
  -files-port-file /kolv-test/files.port -port-file /kolv-test/backend.port
for _ in $(seq 100); do [ -s "$shared/backend.port" ] && [ -s "$shared/files.port" ] && break; sleep 0.1; done
[ -s "$shared/backend.port" ] || fail "the backend did not start in the container"
in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  /kolv-test/kolv-agent_old.deb >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; fail "apt-get install of the package failed"; }
expect_eq "installed" "$(in_ct dpkg-query -W -f='${db:Status-Abbrev}${Version}' kolv-agent)" "ii $version"

# The test's settings: its backend, reports every 2 s, a short watchdog, a quick restart, no core
# files.
in_ct mkdir -p /etc/systemd/system/kolv-agent.service.d
cat <<'EOF' | in_ct tee /etc/systemd/system/kolv-agent.service.d/test.conf >/dev/null
[Service]
Environment=QUON_AGENT_WS=ws://127.0.0.1:4545/agent QUON_AGENT_TOKEN=nspawn-token
Environment=QUON_AGENT_MACHINE=nspawn-rig KOLV_FILES_BASE=http://127.0.0.1:4546/files/kolv
Environment=QUON_AGENT_INTERVAL=2 ASAN_OPTIONS=detect_leaks=0
WatchdogSec=6s
RestartSec=1
LimitCORE=0
EOF
in_ct systemctl daemon-reload

# The helpers of lib.sh work on the backend inside: its record is in the shared folder, and its
# control requests are made from inside the container.
BACKEND_RECORD=$shared/record.jsonl
E2E_TOKENS+=(nspawn-token)
control() {
  local path=$1
  shift
  in_ct curl -fsS --max-time 10 -X POST "$@" "http://127.0.0.1:4545/control/$path" >/dev/null ||
    fail "control request $path failed"
}
wait_heartbeats() { wait_heartbeat "$1" "${2:-30}" >/dev/null; }
# The version and digest the agent reports in its newest metrics.
reported() { records '.kind == "text" and .data.type? == "metrics"' | tail -n 1 | jq -r '.data.payload.agent | "\(.version) \(.sha256)"'; }
wait_reported() { # WANT [SECS]
  local i
  for ((i = 0; i < ${2:-30} * 10; i++)); do [ "$(reported)" = "$1" ] && return 0; sleep 0.1; done
  fail "the agent reports $(reported), want $1"
}
main_pid() { in_ct systemctl show -p MainPID --value kolv-agent; }
ct_digest() { in_ct sha256sum "$1" | cut -d' ' -f1; }

# --- Readiness: `systemctl start` returns with the unit active only after the agent's start-up
# (its dependency check and token decision) is done and it said READY; the status line follows.
# For this first start every tool probe of the dependency check is slowed down (BASH_ENV), so the
# start-up takes over 2 s: the unit must not be active before.
printf '[Service]\nEnvironment=BASH_ENV=/kolv-test/slow-shell\n' |
  in_ct tee /etc/systemd/system/kolv-agent.service.d/slow-start.conf >/dev/null
echo 'sleep 0.2' >"$shared/slow-shell"
in_ct systemctl daemon-reload
in_ct systemctl enable -q --now kolv-agent
expect_eq "active after start" "$(in_ct systemctl is-active kolv-agent)" active
exec_start=$(in_ct systemctl show -p ExecMainStartTimestampMonotonic --value kolv-agent)
active_enter=$(in_ct systemctl show -p ActiveEnterTimestampMonotonic --value kolv-agent)
[ $((active_enter - exec_start)) -ge 2000000 ] ||
  fail "the unit was active $(((active_enter - exec_start) / 1000)) ms after the agent started, before its start-up was done"
in_ct journalctl -u kolv-agent -o cat --no-pager | grep -q 'Using configured token' ||
  fail "the agent's start-up did not log its token decision"
in_ct rm /etc/systemd/system/kolv-agent.service.d/slow-start.conf
in_ct systemctl daemon-reload
wait_heartbeats 1
status=
for _ in $(seq 100); do
  status=$(in_ct systemctl status --no-pager kolv-agent 2>/dev/null || true)
  grep -q 'Status: "connected to ws://127.0.0.1:4545/agent' <<<"$status" && break
  sleep 0.1
done
grep -q 'Status: "connected to ws://127.0.0.1:4545/agent' <<<"$status" ||
  fail "systemctl status shows no connected status line: $status"
ok "Type=notify: active after READY; systemctl status shows the agent's status line ($(elapsed))"

# --- Watchdog: a stopped agent stops pinging; systemd restarts it.
pid=$(main_pid)
restarts=$(in_ct systemctl show -p NRestarts --value kolv-agent)
in_ct kill -STOP "$pid"
new_pid=$pid
for _ in $(seq 300); do
  new_pid=$(main_pid)
  [ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] && break
  sleep 0.1
done
[ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ] || fail "the stopped agent was not restarted"
in_ct journalctl -u kolv-agent -o cat --no-pager | grep -q 'Watchdog timeout' ||
  fail "the restart was not the watchdog's"
expect_eq "restarts" "$(in_ct systemctl show -p NRestarts --value kolv-agent)" $((restarts + 1))
wait_heartbeats 2
ok "the watchdog restarted a SIGSTOP'd agent ($(elapsed))"

# --- What commands start outlives a restart of the agent.
id=$(send_command execute_command '{"cmd":"nohup sleep 3031 >/dev/null 2>&1 & echo started","timeout":30}')
expect_eq "nohup command" "$(wait_result "$id" | jq -r .stdout)" started
id=$(send_command execute_command '{"cmd":"screen -dmS kolv-miner sleep 3032 && echo started","timeout":30}')
expect_eq "screen command" "$(wait_result "$id" | jq -r .stdout)" started
sleep_pid=$(in_ct pgrep -xf 'sleep 3031')
screen_pid=$(in_ct pgrep -f 'SCREEN -dmS kolv-miner')
[ -n "$sleep_pid" ] && [ -n "$screen_pid" ] || fail "the commands' programs are not running"
pid=$(main_pid)
in_ct systemctl restart kolv-agent
[ "$(main_pid)" != "$pid" ] || fail "the agent was not restarted"
expect_eq "nohup sleep after the restart" "$(in_ct pgrep -xf 'sleep 3031')" "$sleep_pid"
expect_eq "screen after the restart" "$(in_ct pgrep -f 'SCREEN -dmS kolv-miner')" "$screen_pid"
in_ct screen -ls kolv-miner | grep -q kolv-miner || fail "the screen session is gone"
wait_heartbeats 3
ok "a nohup program and a screen session outlived systemctl restart ($(elapsed))"

# --- Self-update from the backend's file server, run as the update unit.
wait_reported "$old_tag $(ct_digest /usr/bin/kolv-agent-bin)"
id=$(send_command update_agent "{\"variant\":\"ubuntu\",\"expectedSha256\":\"$update_sha\"}")
expect_eq "update answer" "$(wait_result "$id" 60 | jq -r .success)" true
wait_reported "v2.0.9 $update_sha" 60
expect_eq "installed build" "$(ct_digest /usr/bin/kolv-agent-bin)" "$update_sha"
update_log=$(in_ct cat /var/log/kolv-agent-update.log)
grep -q 'scheduled via systemctl start kolv-agent-update.service' <<<"$update_log" ||
  fail "the installer did not run as kolv-agent-update.service: $update_log"
grep -q ' success$' <<<"$update_log" || fail "the update log tells no success: $update_log"
in_ct journalctl -u kolv-agent-update.service -o cat --no-pager | grep -q 'Finished\|Deactivated' ||
  fail "kolv-agent-update.service did not run"
expect_eq "environment file" "$(in_ct test -e /run/kolv-agent-update.env && echo left)" ""
ok "the self-update ran as kolv-agent-update.service and the new build runs ($(elapsed))"

# --- An upgrade of the package pushed as a command: answered, "ii", the new version running.
pid=$(main_pid)
id=$(send_command execute_command '{"cmd":"DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold /kolv-test/kolv-agent_2.0.2.deb >/kolv-test/apt-upgrade.log 2>&1; echo status=$?","timeout":180}')
answer=$(wait_result "$id" 180)
expect_eq "upgrade command" "$(jq -r .stdout <<<"$answer")" "status=0"
wait_reported "v2.0.2 $(ct_digest /usr/bin/kolv-agent-bin)" 60
expect_eq "package after the upgrade" \
  "$(in_ct dpkg-query -W -f='${db:Status-Abbrev}${Version}' kolv-agent)" "ii 2.0.2"
[ "$(main_pid)" != "$pid" ] || fail "the upgrade did not restart the agent"
expect_eq "audit" "$(in_ct dpkg --audit)" ""
ok "an upgrade pushed as a command was answered and left 2.0.2 installed and running ($(elapsed))"

# --- Purge: nothing of the package is left (the test's own drop-in goes first).
in_ct rm -rf /etc/systemd/system/kolv-agent.service.d
in_ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kolv-agent >"$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log" >&2; fail "apt-get purge failed"; }
left=$(in_ct sh -c 'ls -d /usr/bin/kolv-agent* /usr/lib/systemd/system/kolv-agent* \
  /etc/systemd/system/kolv-agent* /etc/systemd/system/*/kolv-agent* /etc/default/kolv-agent \
  /usr/local/lib/kolv /usr/share/doc/kolv-agent /usr/share/lintian/overrides/kolv-agent \
  /var/log/kolv-agent* /run/kolv-agent* /tmp/kolv-agent* 2>/dev/null' || true)
[ -z "$left" ] || fail "purge left: $left"
in_ct dpkg-query -W kolv-agent >/dev/null 2>&1 && fail "dpkg still knows kolv-agent"
in_ct pgrep -x kolv-agent-bin >/dev/null && fail "an agent still runs after the purge"
expect_eq "unit after the purge" "$(in_ct systemctl show -p LoadState --value kolv-agent)" not-found
ok "purge left nothing of the package behind ($(elapsed))"

echo "the package under a real systemd, in $(elapsed)"
e2e_done
