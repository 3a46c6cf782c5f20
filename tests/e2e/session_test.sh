#!/usr/bin/env bash
# Inbound frames the agent cannot use, a command in a binary frame, and SIGTERM in a session.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null
parse_error='Failed to parse command message: '

# A JSON array and a plain text line are logged and dropped; the session goes on.
send_frame '[1,2,3]'
wait_for_line "$AGENT_LOG" "$parse_error"
send_frame 'hello agent'
for _ in $(seq 100); do [ "$(count_lines "$AGENT_LOG" "$parse_error")" -ge 2 ] && break; sleep 0.05; done
expect_eq "parse failures logged" "$(count_lines "$AGENT_LOG" "$parse_error")" 2
ok "JSON array and text line refused with a log line"

# null, an object of another type and a command claimed by nobody else: nothing logged; a
# command afterwards proves the reader is still going.
send_frame 'null'
send_frame '{"type":"hello","id":"x"}'
id=$(send_command execute_command '{"cmd":"echo alive; true"}')
expect_eq "command after ignored frames" "$(wait_result "$id" | jq -r .stdout)" alive
expect_eq "parse failures after null" "$(count_lines "$AGENT_LOG" "$parse_error")" 2
expect_eq "answers to ignored frames" "$(records '.data.type? == "command_result"' | wc -l)" 1
ok "null and other types dropped silently"

# A command in a binary frame is handled like a text frame.
send_binary '{"type":"command","id":"bin-1","command":"execute_command","params":{"cmd":"echo binary; true"}}'
expect_eq "binary frame command" "$(wait_result bin-1 | jq -r .stdout)" binary
ok "binary frame command answered"

# SIGTERM in a session: one close frame with status 1000, then exit status 0.
start=$(now_ms)
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 5
status=$EXIT_STATUS
elapsed=$(($(now_ms) - start))
expect_eq "exit status after SIGTERM" "$status" 0
close=$(wait_record '.kind == "close"' 5)
expect_eq "close frame" "$(jq -c '[.code, .reason]' <<<"$close")" '[1000,""]'
expect_eq "close frames" "$(records '.kind == "close"' | wc -l)" 1
echo "SIGTERM in a session: exited after ${elapsed} ms"
ok "SIGTERM in a session"

e2e_done
