#!/usr/bin/env bash
# The backend ends the session (dropped TCP connection, close frame): "connection closed by
# server", a reconnect after 1 s and a new heartbeat. 50 reconnects leave the agent with no more
# descriptors, threads or children than it had after the first.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null

drop_connection
wait_for_line "$AGENT_LOG" "connection closed by server\$"
wait_for_line "$AGENT_LOG" "reconnecting in 1s \.\.\.\$"
hb=$(wait_heartbeat 2 5)
expect_eq "second heartbeat on a new connection" "$(jq .agent <<<"$hb")" 2
ok "dropped connection: reconnected with a heartbeat"

close_connection 1001
wait_record '.kind == "disconnect" and .agent == 2' >/dev/null
wait_heartbeat 3 5 >/dev/null
expect_eq "closed-by-server lines" "$(count_lines "$AGENT_LOG" "connection closed by server\$")" 2
ok "close frame from the server: reconnected with a heartbeat"

# A command still works on the new connection.
id=$(send_command execute_command '{"cmd":"echo again; true"}')
expect_eq "command after reconnects" "$(wait_result "$id" | jq -r .stdout)" again

# The figures are taken once each new connection has sent its heartbeat and settled; the last
# ones get a short grace for the old connection's threads to finish.
measure() { echo "$(fd_count "$AGENT_PID") $(thread_count "$AGENT_PID") $(child_count "$AGENT_PID")"; }
sleep 0.3
read -r fd0 th0 ch0 <<<"$(measure)"
reconnects=50
for i in $(seq 3 $((reconnects))); do
  drop_connection
  wait_heartbeat $((i + 1)) 10 >/dev/null
done
final=""
for _ in $(seq 40); do
  read -r fd1 th1 ch1 <<<"$(measure)"
  final="$fd1 $th1 $ch1"
  ((fd1 <= fd0 && th1 <= th0 && ch1 <= ch0)) && break
  sleep 0.05
done
echo "after 2 reconnects: fds=$fd0 threads=$th0 children=$ch0"
echo "after $reconnects reconnects: fds=$fd1 threads=$th1 children=$ch1"
((fd1 <= fd0)) || fail "descriptors grew from $fd0 to $fd1"
((th1 <= th0)) || fail "threads grew from $th0 to $th1"
((ch1 <= ch0)) || fail "children grew from $ch0 to $ch1"
expect_eq "agent connections seen by the backend" "$(records '.kind == "connect"' | wc -l)" $((reconnects + 1))
ok "no descriptor, thread or child growth after $reconnects reconnects"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0
e2e_done
