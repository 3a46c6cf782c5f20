#!/usr/bin/env bash
# The agent under a service manager: a notification socket of the test's own as NOTIFY_SOCKET and a
# watchdog period in WATCHDOG_USEC. Readiness, the status line through a backend drop and a
# reconnect, the watchdog's rhythm over a run with metrics ticks, STOPPING=1 on SIGTERM, and no
# token in any status or in a command's environment.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

RECORDER=$KOLV_BUILD_DIR/tests/kolv-notify-recorder
[ -x "$RECORDER" ] || fail "$RECORDER is not built"

start_backend
sock=$E2E_DIR/notify.sock
notify_log=$E2E_DIR/notify.log
"$RECORDER" "$sock" >"$notify_log" 2>&1 &
E2E_PIDS+=("$!")
for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || fail "the notification socket was not created"

# Pings are due every 1.5 s; a gap of 3 s would have made systemd restart the agent.
watchdog_ms=3000
token=e2e-notify-secret-token-7f3a
NOTIFY_SOCKET=$sock WATCHDOG_USEC=$((watchdog_ms * 1000)) start_agent -token "$token" -interval 2
agent=$AGENT_PID

wait_for_line "$notify_log" ' READY=1$'
wait_heartbeat 1 >/dev/null
expect_eq "READY=1 count" "$(count_lines "$notify_log" ' READY=1$')" 1
wait_for_line "$notify_log" " STATUS=connected to $BACKEND_WS, "
wait_for_line "$notify_log" " STATUS=connected to $BACKEND_WS, last report [0-9]{2}:[0-9]{2}:[0-9]{2}, 0 terminals$" 30
ok "READY=1 once, then the connected status with the last report"

# A command's child never sees the agent's notification socket or watchdog variables.
id=$(send_command execute_command '{"cmd": "env"}')
out=$(wait_result "$id" 30 | jq -r '.stdout // empty')
grep -q '^PATH=' <<<"$out" || fail "env printed no environment: $out"
if grep -Eq '^(NOTIFY_SOCKET|WATCHDOG_USEC|WATCHDOG_PID)=' <<<"$out"; then
  fail "a command inherited the service manager's variables"
fi
ok "commands see neither NOTIFY_SOCKET nor the watchdog variables"

drop_connection
# The reader or the next metrics send notices the drop first, whichever comes first.
wait_for_line "$notify_log" \
  ' STATUS=reconnecting in 1s: (connection closed by server|sending metrics failed) \(since [0-9:]{8}\)$'
wait_heartbeat 2 >/dev/null
drop_line=$(grep -n ' STATUS=reconnecting in 1s' "$notify_log" | head -n 1 | cut -d: -f1)
for _ in $(seq 200); do
  tail -n +"$drop_line" "$notify_log" | grep -q " STATUS=connected to $BACKEND_WS" && break
  sleep 0.05
done
tail -n +"$drop_line" "$notify_log" | grep -q " STATUS=connected to $BACKEND_WS" ||
  fail "no connected status after the reconnect"
ok "the status follows a backend drop and the reconnect"

# A long run with metrics ticks every 2 s: no ping may be missed.
start_ms=$(awk '/ WATCHDOG=1$/ {print $1; exit}' "$notify_log")
[ -n "$start_ms" ] || fail "no WATCHDOG=1 at all"
# At least 25 s of pings, and at least three ticks in them (on a loaded machine a tick can take
# longer than its interval).
metrics='.kind == "text" and .data.type? == "metrics"'
for _ in $(seq 900); do
  last=$(awk '/ WATCHDOG=1$/ {t = $1} END {print t}' "$notify_log")
  [ $((last - start_ms)) -ge 25000 ] && [ "$(records "$metrics" | wc -l)" -ge 3 ] && break
  sleep 0.1
done
pings=$(count_lines "$notify_log" ' WATCHDOG=1$')
max_gap=$(awk '/ WATCHDOG=1$/ {if (p && $1 - p > g) g = $1 - p; p = $1} END {print g + 0}' "$notify_log")
[ "$pings" -ge 15 ] || fail "only $pings pings over 25 s"
[ "$max_gap" -lt "$watchdog_ms" ] || fail "a ${max_gap} ms gap between pings (watchdog ${watchdog_ms} ms)"
ticks=$(records "$metrics" | wc -l)
[ "$ticks" -ge 3 ] || fail "only $ticks metrics reports during the run"
ok "$pings pings over $(((last - start_ms) / 1000)) s with $ticks metrics reports, largest gap ${max_gap} ms"

kill -TERM "$agent"
wait_exit "$agent" 10
expect_eq "exit status" "$EXIT_STATUS" 0
wait_for_line "$notify_log" ' STOPPING=1$'
if grep -F -- "$token" "$notify_log" >/dev/null; then fail "a notification holds the token"; fi
ok "STOPPING=1 on SIGTERM, exit 0, no token in any notification"

e2e_done
