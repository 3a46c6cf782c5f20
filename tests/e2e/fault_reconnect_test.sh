#!/usr/bin/env bash
# The backend process dies (SIGKILL and SIGTERM in turn) and is started again on the same port,
# 15 times (100 with KOLV_SOAK=1). Every cycle ends with a heartbeat on the new backend; after the
# warm-up cycles the agent holds no more descriptors, threads or children than before. A sanitizer
# build of the backend takes about as long to start listening as the agent's one-second reconnect
# wait, so most cycles also show one refused dial and the two-second back-off (about 3.5 s each).
source "$(dirname "$0")/lib.sh"

cycles=15
[ "${KOLV_SOAK:-}" = 1 ] && cycles=100
warmup=2

start_backend
port=$BACKEND_PORT
start_agent -token e2e-reconnect-fault-token
wait_heartbeat 1 >/dev/null

measure() { echo "$(fd_count "$AGENT_PID") $(thread_count "$AGENT_PID") $(child_count "$AGENT_PID")"; }

# Counts settle once the old connection's reader and I/O threads have ended.
settled() {
  local want_fd=$1 want_th=$2 want_ch=$3 fd th ch
  for _ in $(seq 40); do
    read -r fd th ch <<<"$(measure)"
    ((fd <= want_fd && th <= want_th && ch <= want_ch)) && break
    sleep 0.05
  done
  echo "$fd $th $ch"
}

times=()
for i in $(seq 1 "$cycles"); do
  if ((i % 2)); then signal=KILL; else signal=TERM; fi
  started=$(now_ms)
  kill -"$signal" "$BACKEND_PID"
  wait "$BACKEND_PID" 2>/dev/null || true
  start_backend -port "$port"
  [ "$BACKEND_PORT" = "$port" ] || fail "the backend came back on port $BACKEND_PORT, not $port"
  wait_heartbeat $((i + 1)) 15 >/dev/null
  times+=($(($(now_ms) - started)))
  if ((i == warmup)); then
    sleep 0.3
    read -r fd0 th0 ch0 <<<"$(measure)"
  fi
done
read -r fd1 th1 ch1 <<<"$(settled "$fd0" "$th0" "$ch0")"

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "FIGURE fault_reconnect cycle ms: ${times[*]}"
echo "FIGURE fault_reconnect $cycles cycles: min $(head -n1 <<<"$sorted") ms," \
  "median $(sed -n "$(((cycles + 1) / 2))p" <<<"$sorted") ms, max $(tail -n1 <<<"$sorted") ms"
echo "FIGURE fault_reconnect after $warmup cycles: fds=$fd0 threads=$th0 children=$ch0"
echo "FIGURE fault_reconnect after $cycles cycles: fds=$fd1 threads=$th1 children=$ch1"
echo "FIGURE fault_reconnect dial errors (backend not yet listening): $(count_lines "$AGENT_LOG" "dial error: ")"
((fd1 <= fd0)) || fail "descriptors grew from $fd0 to $fd1"
((th1 <= th0)) || fail "threads grew from $th0 to $th1"
((ch1 <= ch0)) || fail "children grew from $ch0 to $ch1"
expect_eq "sessions ended" "$(count_lines "$AGENT_LOG" "connection closed by server\$")" "$cycles"
ok "$cycles backend restarts: every one reconnected, nothing grew"

# The last connection carries commands as the first did.
id=$(send_command execute_command '{"cmd":"echo still here"}')
expect_eq "command after the restarts" "$(wait_result "$id" | jq -r .stdout)" "still here"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0
e2e_done
