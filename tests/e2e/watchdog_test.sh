#!/usr/bin/env bash
# The local watchdog with the real agent and short settings (seconds) on a faked two-GPU rig: the
# GPU miner's journal, nvidia-smi, systemctl, sudo and reboot are fakes bind-mounted over
# /usr/local/sbin, /var/lib and /run are private folders, and the test runs in network and mount
# namespaces of its own: loopback and a veth pair whose far end is the default gateway. A restart
# or a reboot is a line in the fakes' call record; the machine's own files stay untouched.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m -n --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

ip link set lo up
ip link add wd0 type veth peer name wd1 || fail "cannot create a veth pair (needs the veth module)"
ip addr add 10.77.0.1/24 dev wd0
ip addr add 10.77.0.2/24 dev wd1
ip link set wd0 up
ip link set wd1 up
ip route add default via 10.77.0.2 dev wd0

mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
STATE=/var/lib/kolv-agent/watchdog.json

# --- The rig: two NVIDIA GPUs whose lines the test rewrites, the miner as the unit alpha-miner.
RIG=$E2E_DIR/rig
CALLS=$RIG/calls
mkdir -p "$RIG" "$E2E_DIR/fake-sbin"
: >"$CALLS"
cp "$GPU_FIXTURES/query-name.txt" "$RIG/names"
cp "$GPU_FIXTURES/query-stats.txt" "$RIG/stats"
MINER_BIN=$E2E_DIR/bin/alpha-miner
mkdir -p "$(dirname "$MINER_BIN")"
cp "$(command -v sleep)" "$MINER_BIN"
"$MINER_BIN" 3600 &
E2E_PIDS+=("$!")

fake=$E2E_DIR/fake-sbin
cat >"$fake/nvidia-smi" <<EOS
#!/bin/bash
case "\$*" in
  "--query-gpu=name --format=csv,noheader") cat '$RIG/names' ;;
  "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed --format=csv,noheader,nounits") cat '$RIG/stats' ;;
  "--query-gpu=driver_version --format=csv,noheader") cat '$GPU_FIXTURES/query-driver.txt' ;;
  "") cat '$GPU_FIXTURES/banner.txt' ;;
  "-i 0 --query-compute-apps=process_name --format=csv,noheader") echo '$MINER_BIN' ;;
  *) ;;
esac
EOS
cat >"$fake/journalctl" <<EOS
#!/bin/bash
case "\$2" in
  alpha-miner.service) cat '$RIG/journal' ;;
  *) echo "-- No entries --" ;;
esac
EOS
cat >"$fake/systemctl" <<EOS
#!/bin/bash
case "\$*" in
  "is-active -- alpha-miner.service") echo active ;;
  is-active*) echo inactive; exit 3 ;;
  restart*|reboot*) echo "systemctl \$*" >>'$CALLS' ;;
  *) exit 1 ;;
esac
EOS
printf '#!/bin/bash\necho "sudo $*" >>%q\nexec "$@"\n' "$CALLS" >"$fake/sudo"
printf '#!/bin/bash\necho "reboot $*" >>%q\n' "$CALLS" >"$fake/reboot"
for tool in sensors turbostat; do printf '#!/bin/sh\nexit 1\n' >"$fake/$tool"; done
chmod 755 "$fake"/*
mount --bind "$fake" /usr/local/sbin

# set_rate TH0 TH1: the miner's newest status lines give these speeds (TH/s) for GPU 0 and 1.
set_rate() {
  local t
  t=$(date '+%b %d %H:%M:%S')
  printf '%s rig alpha-miner[3301]: INF gpu=0: component=miner status update hashrate_th_s=%s\n%s rig alpha-miner[3301]: INF gpu=1: component=miner status update hashrate_th_s=%s\n' \
    "$t" "$1" "$t" "$2" >"$RIG/journal.new"
  mv "$RIG/journal.new" "$RIG/journal"
}
calls() { count_lines "$CALLS" "^systemctl $1\$"; }
wait_call() { # wait_call WHAT N [SECS]: until the fakes recorded WHAT N times
  local i
  for ((i = 0; i < ${3:-120} * 10; i++)); do
    [ "$(calls "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "no ${2}th \"systemctl $1\" within ${3:-120}s (calls: $(tr '\n' ';' <"$CALLS"))"
}
# wait_ticks N [SECS]: until the agent has gathered N more reports (the ticks' own, or the
# watchdog's while the backend is away; each at least the 1 s interval after the last).
wait_ticks() {
  local want=$(($(count_lines "$AGENT_LOG" 'GPUs collected') + $1)) i
  for ((i = 0; i < ${2:-120} * 10; i++)); do
    [ "$(count_lines "$AGENT_LOG" 'GPUs collected')" -ge "$want" ] && return 0
    sleep 0.1
  done
  fail "fewer than $1 more reports within ${2:-120}s"
}
# settle SECS: lets SECS pass and then two more reports be gathered, so that a rule whose window is
# SECS long has had its chance to act (a slower machine only waits longer).
settle() {
  local until=$(($(now_ms) + $1 * 1000))
  while [ "$(now_ms)" -lt "$until" ]; do sleep 0.2; done
  wait_ticks 2
}
stop_agent() {
  kill -TERM "$AGENT_PID"
  wait_exit "$AGENT_PID" 10
  expect_eq "agent exit status" "$EXIT_STATUS" 0
  AGENT_HOME=
}
watchdog_agent() { # watchdog_agent [agent args]: short windows, floor 2 TH/s for the pair
  start_agent -token e2e-token -interval 1 -watchdog -watchdog-gpu-min "2 TH/s" \
    -watchdog-restart-after 2s -watchdog-reboot-after 5s -watchdog-grace 1s \
    -watchdog-max-restarts 2 -watchdog-reboot-interval 1h "$@"
}
RESTART='restart -- alpha-miner'

start_backend

# --- Below the floor for the window: restart; back above it: the episode ends, no reboot follows.
set_rate 0.1 0.1
metrics_port=$(free_port)
watchdog_agent -metrics-listen "127.0.0.1:$metrics_port"
wait_for_line "$AGENT_LOG" 'watchdog: on: GPU miner below 2 TH/s, CPU miner not watched; restart after 2s' 60
wait_call "$RESTART" 1
wait_for_line "$AGENT_LOG" \
  'watchdog: GPU miner below 2 TH/s for [0-9hms]+ \(last 200 GH/s\); restarting alpha-miner \(restart 1 of 2 this hour\)$'
expect_eq "restart through sudo as service_control does" "$(count_lines "$CALLS" "^sudo systemctl $RESTART\$")" 1
set_rate 1.7 1.4
wait_for_line "$AGENT_LOG" 'watchdog: GPU miner back at 3.1 TH/s \(floor 2 TH/s\); nothing to do' 120
page=$(curl -fsS --max-time 10 "http://127.0.0.1:$metrics_port/metrics")
grep -qx 'kolv_watchdog_actions_total{action="restart"} 1' <<<"$page" || fail "no restart counter: $page"
grep -qx 'kolv_watchdog_actions_total{action="reboot"} 0' <<<"$page" || fail "no reboot counter: $page"
grep -qx 'kolv_watchdog_below_floor_seconds{miner="gpu"} 0' <<<"$page" || fail "no seconds below: $page"
settle 6
expect_eq "no reboot after the recovery" "$(calls reboot)" 0
expect_eq "one restart" "$(calls "$RESTART")" 1
ok "below the floor: restart after the window; recovery ends it"
stop_agent

# --- Past the restart cap there is no further restart (the reboot rule, here an hour away, decides).
: >"$CALLS"
set_rate 0.1 0.1
watchdog_agent -watchdog-max-restarts 1 -watchdog-reboot-after 1h
wait_call "$RESTART" 1
wait_for_line "$AGENT_LOG" 'watchdog: GPU miner below 2 TH/s .*; restart cap reached \(1 this hour\): reboot if it stays below until' 120
settle 3
expect_eq "restarts past the cap" "$(calls "$RESTART")" 1
expect_eq "reboots" "$(calls reboot)" 0
ok "the restart cap"
stop_agent

# --- A broken state file counts as no reboot yet; still below after the first restart: reboot,
# recorded first.
: >"$CALLS"
mkdir -p "$(dirname "$STATE")"
echo '{"lastRebootUnix": "yesterday"' >"$STATE"
watchdog_agent
wait_for_line "$AGENT_LOG" "watchdog: $STATE is not a watchdog state file; counting as no reboot yet" 60
wait_call reboot 1
wait_for_line "$AGENT_LOG" 'watchdog: GPU miner still below 2 TH/s 5s after the first restart \(last 200 GH/s\); rebooting$'
[ "$(calls "$RESTART")" -ge 1 ] || fail "no restart before the reboot"
jq -e '.lastRebootUnix > 0 and .uptime > 0 and (.bootId | length) > 0' "$STATE" >/dev/null ||
  fail "state file: $(cat "$STATE")"
ok "a broken state file is logged; escalation to the reboot, recorded"
stop_agent

# --- A new agent keeps the reboot interval from the state file: it restarts, but holds the reboot.
: >"$CALLS"
watchdog_agent
wait_for_line "$AGENT_LOG" 'watchdog: [0-9hms]+ since the watchdog.s last reboot' 60
wait_for_line "$AGENT_LOG" 'watchdog: GPU miner still below .*; reboot held: the watchdog rebooted less than 1h0m0s ago' 120
wait_ticks 2
expect_eq "reboots within the interval" "$(calls reboot)" 0
[ "$(calls "$RESTART")" -ge 1 ] || fail "no restart before the held reboot"
ok "the reboot interval holds across an agent restart"
stop_agent

# --- A GPU that says it is lost on 3 ticks in a row: reboot.
: >"$CALLS"
rm -f "$STATE"
set_rate 1.7 1.4
printf '98, 63, 221.45, 70\n[GPU is lost], [GPU is lost], [GPU is lost], [GPU is lost]\n' >"$RIG/stats"
watchdog_agent
wait_call reboot 1
wait_for_line "$AGENT_LOG" 'watchdog: 1 GPU\(s\) lost or unreadable; reboot if it lasts 3 ticks in a row'
wait_for_line "$AGENT_LOG" 'watchdog: 1 GPU\(s\) lost or unreadable on 3 ticks in a row; rebooting$'
cp "$GPU_FIXTURES/query-stats.txt" "$RIG/stats"
ok "a lost GPU on 3 ticks: reboot"
stop_agent

# --- Nothing during the grace after boot: the machine booted a second ago.
: >"$CALLS"
rm -f "$STATE"
echo "1.00 1.00" >"$E2E_DIR/uptime"
mount --bind "$E2E_DIR/uptime" /proc/uptime
set_rate 0.1 0.1
started=$(now_ms)
watchdog_agent -watchdog-grace 6s
wait_call "$RESTART" 1
took=$(($(now_ms) - started))
[ "$took" -ge 7000 ] || fail "restarted ${took} ms after the start, inside the grace (5 s left) plus the window (2 s)"
umount /proc/uptime
ok "no action during the grace after boot (first restart after ${took} ms)"
stop_agent

# --- Paused by a person: nothing happens until it is resumed.
: >"$CALLS"
set_rate 0.1 0.1
out=$("$AGENT_BIN" -watchdog-pause 1h 2>&1) || fail "-watchdog-pause failed: $out"
[[ $out == "watchdog paused for 1h0m0s (until "* ]] || fail "pause said: $out"
expect_eq "pause file mode" "$(stat -c '%a %U' /run/kolv-agent/watchdog-pause)" "600 root"
watchdog_agent
wait_for_line "$AGENT_LOG" 'watchdog: paused by a person for (59m|1h0m)[0-9]+s; no restart or reboot until then' 60
settle 4
expect_eq "restarts while paused" "$(calls "$RESTART")" 0
out=$("$AGENT_BIN" -watchdog-pause 0 2>&1) || fail "-watchdog-pause 0 failed: $out"
expect_eq "resume said" "$out" "watchdog resumed"
wait_for_line "$AGENT_LOG" 'watchdog: resumed$' 120
wait_call "$RESTART" 1
ok "pause and resume"
stop_agent

# --- No network: the backend is gone and the default gateway is unreachable. Nothing happens; once
# the gateway answers again, the watchdog acts with the backend still away.
: >"$CALLS"
kill -TERM "$BACKEND_PID"
wait_exit "$BACKEND_PID" 10
ip route del default
set_rate 0.1 0.1
watchdog_agent
wait_for_line "$AGENT_LOG" 'watchdog: no network \(no backend connection, default gateway unreachable\)' 120
settle 4
expect_eq "restarts without network" "$(calls "$RESTART")" 0
ip route add default via 10.77.0.2 dev wd0
wait_for_line "$AGENT_LOG" 'watchdog: network back: counting again' 120
wait_call "$RESTART" 1
ok "no action without network; action with the backend away but the gateway answering"
stop_agent

e2e_done
