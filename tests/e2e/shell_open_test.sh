#!/usr/bin/env bash
# Terminals never hold up the connection: while a terminal opens slowly (the user detection's
# first probe, a login-shell `ps`, takes 5 s here) a command is answered at once and SIGTERM ends
# the agent promptly; 8 MB pasted into a program that does not read never stalls the reader, and
# only that terminal ends. `ps` is a fake in a folder mounted over /usr/local/sbin inside a
# private mount namespace.
set -euo pipefail

if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"

fake=$E2E_DIR/tools
probes=$E2E_DIR/probes.log
mkdir -p "$fake"
: >"$probes"
cat >"$fake/ps" <<FAKE
#!/bin/bash
echo started >>'$probes'
sleep 5
exec /usr/bin/ps "\$@"
FAKE
chmod +x "$fake/ps"
mount --bind "$fake" /usr/local/sbin

b64() { printf '%s' "$1" | base64 -w0; }
type_in() { send_frame "{\"type\":\"shell_input\",\"sessionId\":\"$1\",\"data\":\"$(b64 "$2")\"}"; }
# line_of JQ_COND: the line number of the first record matching the condition (0: none).
line_of() { jq -c "select($1) | input_line_number" "$BACKEND_RECORD" | head -n 1 | grep . || echo 0; }
wait_probes() {
  local i
  for ((i = 0; i < 200; i++)); do
    [ "$(wc -l <"$probes")" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "the user probe did not start"
}
ready_cond() { echo ".data.type? == \"shell_ready\" and .data.sessionId? == \"$1\""; }

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null

# A command sent while a terminal opens is answered before the open ends.
send_frame '{"type":"shell_open","sessionId":"slow1"}'
wait_probes 1
t0=$(now_ms)
id=$(send_command execute_command '{"cmd":"echo during-open"}')
res=$(wait_result "$id" 20)
t1=$(now_ms)
expect_eq "command stdout" "$(jq -r .stdout <<<"$res")" during-open
wait_record "$(ready_cond slow1)" 30 >/dev/null
result_line=$(line_of ".data.id? == \"$id\"")
ready_line=$(line_of "$(ready_cond slow1)")
[ "$result_line" -gt 0 ] && [ "$result_line" -lt "$ready_line" ] ||
  fail "the command's result (record $result_line) did not come before shell_ready (record $ready_line)"
ok "command answered in $((t1 - t0)) ms while the terminal opened (5 s probe)"

# 8 MB pasted into `stty raw -echo; sleep 60`: the reader never waits for the terminal; a command
# sent right behind the paste is answered, and only that terminal ends (its input bound is 4 MiB).
send_frame '{"type":"shell_open","sessionId":"paste1"}'
wait_record "$(ready_cond paste1)" 30 >/dev/null
type_in paste1 $'stty raw -echo; echo RE\'\'ADY; sleep 60\n'
wait_record '.data.type? == "shell_output" and .data.sessionId? == "paste1" and ((.data.data | @base64d) | contains("READY"))' 20 >/dev/null
chunk=$(head -c 65536 /dev/zero | tr '\0' x | base64 -w0)
# 128 frames of 64 KiB, sent in requests under the backend's 1 MB request limit.
for _ in $(seq 16); do
  for _ in $(seq 8); do
    printf '{"type":"shell_input","sessionId":"paste1","data":"%s"}\n' "$chunk"
  done | send_frames
done
t0=$(now_ms)
id=$(send_command execute_command '{"cmd":"echo after-paste"}')
res=$(wait_result "$id" 60)
t1=$(now_ms)
expect_eq "command stdout after the paste" "$(jq -r .stdout <<<"$res")" after-paste
wait_record '.data.type? == "shell_closed" and .data.sessionId? == "paste1"' 60 >/dev/null
wait_for_line "$AGENT_LOG" '^shell: session paste1: its program does not read its input'
expect_eq "heartbeats (no reconnect)" \
  "$(records '.kind == "text" and .data.type? == "heartbeat"' | wc -l)" 1
ok "8 MB paste: command answered $((t1 - t0)) ms after it, the terminal ended alone"

# SIGTERM while a terminal opens ends the agent with status 0 without waiting for the probe.
probes_before=$(wc -l <"$probes")
send_frame '{"type":"shell_open","sessionId":"slow2"}'
wait_probes $((probes_before + 1))
t0=$(now_ms)
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 4
t1=$(now_ms)
expect_eq "exit status" "$EXIT_STATUS" 0
expect_eq "shell_ready for slow2" "$(records "$(ready_cond slow2)" | wc -l)" 0
ok "SIGTERM during an open: exit 0 in $((t1 - t0)) ms"
FIGURE="shell_open_sigterm_ms=$((t1 - t0))"
echo "FIGURE $FIGURE"

e2e_done
