#!/usr/bin/env bash
# A stopped agent leaves nothing of its own behind. The service manager stops the agent alone
# (KillMode=process), so the agent ends the programs it still runs for a command itself; what a
# command started in the background lives on, as it would after an ssh session.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null

# pids_of TEXT: the processes whose whole command line is TEXT.
pids_of() { pgrep -xf "$1" || true; }
wait_pids() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ -n "$(pids_of "$1")" ] && return 0
    sleep 0.05
  done
  fail "no process \"$1\" started"
}

bg=$(send_command execute_command '{"cmd":"nohup sleep 3023 >/dev/null 2>&1 & echo started","timeout":60}')
expect_eq "background command" "$(wait_result "$bg" 20 | jq -r .stdout)" started
send_command execute_command '{"cmd":"exec sleep 3017","timeout":600}' >/dev/null
wait_pids "sleep 3017"
wait_pids "sleep 3023"
kept=$(pids_of "sleep 3023")

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
expect_eq "exit status" "$EXIT_STATUS" 0
wait_for_line "$AGENT_LOG" 'stopping: ended 1 program\(s\) the agent was still running'
for _ in $(seq 100); do [ -z "$(pids_of "sleep 3017")" ] && break; sleep 0.05; done
[ -z "$(pids_of "sleep 3017")" ] || fail "the running command's program outlived the agent"
expect_eq "background program" "$(pids_of "sleep 3023")" "$kept"
kill "$kept"
ok "stop ended the command still running and left the background program alone"

e2e_done
