#!/usr/bin/env bash
# Back-off: a refused port gives waits of 1s then 2s; a lost session reconnects after 1 s and
# then backs off from 2s; SIGTERM during a back-off wait ends the agent with status 0.
source "$(dirname "$0")/lib.sh"

# Agent A dials a port nobody listens on.
refused=$(free_port)
start_agent -token e2e-token -ws "ws://127.0.0.1:$refused/agent"
pid_a=$AGENT_PID log_a=$AGENT_LOG

# Agent B has a session, then loses its backend for good.
start_backend
AGENT_HOME='' start_agent -token e2e-token
pid_b=$AGENT_PID log_b=$AGENT_LOG
wait_heartbeat 1 >/dev/null

wait_for_line "$log_a" "connecting to ws://127.0.0.1:$refused/agent \.\.\.\$"
wait_for_line "$log_a" "dial error: .*; retrying in 1s\$"
wait_for_line "$log_a" "dial error: .*; retrying in 2s\$" 5
ok "refused port: 1s, 2s"

kill -TERM "$BACKEND_PID"
wait "$BACKEND_PID" || fail "the backend did not exit cleanly"
wait_for_line "$log_b" "connection closed by server\$"
wait_for_line "$log_b" "reconnecting in 1s \.\.\.\$"
wait_for_line "$log_b" "dial error: .*; retrying in 2s\$" 5
wait_for_line "$log_b" "dial error: .*; retrying in 4s\$" 5
ok "lost backend: reconnect after 1s, then 2s, 4s"

# Both agents are now in a back-off wait of 4 s or more.
wait_for_line "$log_a" "retrying in 4s\$" 5
for pid in "$pid_a" "$pid_b"; do
  start=$(now_ms)
  kill -TERM "$pid"
  wait_exit "$pid" 5
  status=$EXIT_STATUS
  elapsed=$(($(now_ms) - start))
  expect_eq "exit status after SIGTERM in a back-off wait" "$status" 0
  echo "SIGTERM during a back-off wait: exited after ${elapsed} ms"
done
ok "SIGTERM during a back-off wait"

e2e_done
