#!/usr/bin/env bash
# service_control, get_logs and apply_overclock through the real session. systemctl, journalctl,
# sudo, nvidia-smi and screen are small fakes in a folder mounted over /usr/local/sbin inside a
# private mount namespace, so the machine's own units and GPUs are never touched; each fake
# records its arguments, which the test reads back.
set -euo pipefail

if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

fake=$E2E_DIR/tools
calls=$E2E_DIR/calls.log
mkdir -p "$fake"
: >"$calls"

# A unit "rigel" that is active, a unit "stopped-miner" that is not, and a journal of five lines.
cat >"$fake/systemctl" <<EOF
#!/bin/bash
echo "systemctl \$*" >>'$calls'
case "\$*" in
  "is-active -- rigel.service") echo active ;;
  "status --no-pager -- rigel")
    echo "● rigel.service - Rigel miner"
    echo "     Active: active (running) since Tue 2026-12-15 06:00:00 UTC" ;;
  "status --no-pager -- stopped-miner")
    echo "○ stopped-miner.service - Stopped miner"
    echo "     Active: inactive (dead)"
    exit 3 ;;
  "restart -- rigel") ;;
  *) echo inactive; exit 3 ;;
esac
EOF
cat >"$fake/journalctl" <<EOF
#!/bin/bash
echo "journalctl \$*" >>'$calls'
[ "\$1 \$2" = "-u rigel.service" ] || exit 1
[ "\$3" = -n ] || exit 1
printf '%s\n' "line one" "line two" "rigel gpu0 61.2 MH/s" "rigel gpu1 60.8 MH/s" \
  "rigel total 122.0 MH/s" | tail -n "\$4"
EOF
cat >"$fake/sudo" <<EOF
#!/bin/bash
echo "sudo \$*" >>'$calls'
exec "\$@"
EOF
# Fails a power limit of 999 W the way the real tool refuses it.
fake_nvidia_smi "$fake/nvidia-smi" overclock "$calls"
cat >"$fake/screen" <<'EOF'
#!/bin/bash
echo "No Sockets found in /run/screen/S-root."
exit 1
EOF
chmod +x "$fake"/*
mount --bind "$fake" /usr/local/sbin
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null

ok_keys() { jq -c '[.type, .success, .exitCode]' <<<"$1"; }
fail_keys='["duration","exitCode","id","stderr","success","type"]'

# service_control
status=$(send_command service_control '{"serviceName":"rigel","action":"status","processType":"cpu"}')
restart=$(send_command service_control '{"action":"restart","processType":"rigel"}')
stopped=$(send_command service_control '{"serviceName":"stopped-miner","action":"status"}')
unknown=$(send_command service_control '{"serviceName":"rigel","action":"reload"}')

res=$(wait_result "$status")
expect_eq "status: keys" "$(jq -c keys <<<"$res")" \
  '["duration","exitCode","id","serviceName","stderr","stdout","success","type"]'
expect_eq "status: success" "$(ok_keys "$res")" '["command_result",true,0]'
expect_eq "status: unit" "$(jq -r .serviceName <<<"$res")" rigel
expect_eq "status: output" "$(jq -r .stdout <<<"$res" | sed -n 2p)" \
  "     Active: active (running) since Tue 2026-12-15 06:00:00 UTC"
ok "service_control status of an active unit"

res=$(wait_result "$restart")
expect_eq "restart: success" "$(ok_keys "$res")" '["command_result",true,0]'
expect_eq "restart: unit found by type" "$(jq -r .serviceName <<<"$res")" rigel
grep -qxF "sudo systemctl restart -- rigel" "$calls" || fail "restart did not go through sudo: $(cat "$calls")"
ok "service_control restart of the unit found by process type, through sudo"

res=$(wait_result "$stopped")
expect_eq "stopped: keys" "$(jq -c keys <<<"$res")" "$fail_keys"
expect_eq "stopped: failure" "$(jq -c '[.success, .exitCode, .stderr]' <<<"$res")" \
  '[false,1,"exit status 3"]'
ok "service_control status of a stopped unit reports the exit status"

res=$(wait_result "$unknown")
expect_eq "unknown action" "$(jq -c '[.success, .stderr]' <<<"$res")" '[false,"unknown action: reload"]'
ok "service_control unknown action"

# get_logs
logs=$(send_command get_logs '{"processType":"rigel","limit":3}')
none=$(send_command get_logs '{"processType":"nosuch-miner"}')

res=$(wait_result "$logs")
expect_eq "logs: keys" "$(jq -c keys <<<"$res")" \
  '["count","duration","exitCode","id","logs","processType","serviceName","source","success","type"]'
expect_eq "logs: success" "$(ok_keys "$res")" '["command_result",true,0]'
expect_eq "logs: lines" "$(jq -c .logs <<<"$res")" \
  '["rigel gpu0 61.2 MH/s","rigel gpu1 60.8 MH/s","rigel total 122.0 MH/s"]'
expect_eq "logs: fields" "$(jq -c '[.count, .source, .serviceName, .processType]' <<<"$res")" \
  '[3,"journalctl:rigel","rigel","rigel"]'
grep -qxF "journalctl -u rigel.service -n 3 --no-pager" "$calls" || fail "journal read: $(cat "$calls")"
ok "get_logs reads the named miner's journal"

res=$(wait_result "$none" 20)
expect_eq "no miner" "$(jq -c '[.success, .logs, .count, .source, .serviceName]' <<<"$res")" \
  '[true,null,0,"","nosuch-miner"]'
ok "get_logs without a miner"

# apply_overclock
oc=$(send_command apply_overclock '{"gpuIndex":1,"powerLimit":250.5}')
res=$(wait_result "$oc")
expect_eq "overclock: keys" "$(jq -c keys <<<"$res")" \
  '["duration","exitCode","id","settings","stderr","stdout","success","type"]'
expect_eq "overclock: success" "$(ok_keys "$res")" '["command_result",true,0]'
expect_eq "overclock: settings" "$(jq -c .settings <<<"$res")" \
  '{"coreClock":0,"coreOffset":0,"fanSpeed":0,"gpuIndex":1,"memClock":0,"memOffset":0,"powerLimit":250.5}'
# Halves go to the even neighbour: 250.5 W is 250.
expect_eq "overclock: tool calls" "$(grep -E '^nvidia-smi -(pm|i) ' "$calls" | tr '\n' '|')" \
  "nvidia-smi -pm 1|nvidia-smi -i 1 -pl 250|"
expect_eq "overclock: output" "$(jq -j .stdout <<<"$res" | tail -n 1)" \
  "Power limit for GPU 00000000:01:00.0 was set to 250.00 W from 220.00 W."
ok "apply_overclock sets the power limit through nvidia-smi"

bad=$(send_command apply_overclock '{"gpuIndex":0,"powerLimit":999}')
res=$(wait_result "$bad")
expect_eq "overclock refused: keys" "$(jq -c keys <<<"$res")" "$fail_keys"
expect_eq "overclock refused" "$(jq -c '[.success, .stderr]' <<<"$res")" \
  '[false,"overclock application errors: sudo nvidia-smi -i 0 -pl 999: Provided power limit 999.00 W is not a valid power limit\n\n"]'
ok "apply_overclock reports the refused command"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0
e2e_done
