#!/usr/bin/env bash
# A stopped agent leaves nothing of its own behind, and takes nothing of the backend's with it. The
# service manager stops the agent alone (KillMode=process): a command under way gets a while to
# answer on the still-open connection (an upgrade of the agent's own package restarts the agent
# before apt has ended), and what a command runs, in the foreground or the background, lives on.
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
running=$(pids_of "sleep 3017")
# Ends a little after the stop begins, as dpkg does after the postinst queued the restart.
short=$(send_command execute_command '{"cmd":"sleep 1.7; echo answered","timeout":60}')
wait_pids "sleep 1.7"

kill -TERM "$AGENT_PID"
expect_eq "answer during the stop" "$(wait_result "$short" 20 | jq -r .stdout)" answered
wait_exit "$AGENT_PID" 25
expect_eq "exit status" "$EXIT_STATUS" 0
wait_for_line "$AGENT_LOG" 'stopping: waiting up to 10s for 2 command\(s\) under way to answer'
wait_for_line "$AGENT_LOG" 'stopping: 1 command\(s\) still running are left running, unanswered'
if grep -q 'stopping: ended' "$AGENT_LOG"; then fail "the agent ended a command's program"; fi
expect_eq "command's program" "$(pids_of "sleep 3017")" "$running"
expect_eq "background program" "$(pids_of "sleep 3023")" "$kept"
kill "$kept" "$running"
ok "stop let a command answer and left the command still running and the background program alone"

e2e_done
