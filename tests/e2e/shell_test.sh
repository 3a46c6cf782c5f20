#!/usr/bin/env bash
# Remote terminals through the real agent: open, type, resize, exit, close, replace, bad input,
# a command passing by, a character split between two output frames, and nothing left behind.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null
base_fds=$(fd_count "$AGENT_PID")
base_threads=$(thread_count "$AGENT_PID")
base_children=$(child_count "$AGENT_PID")

b64() { printf '%s' "$1" | base64 -w0; }
open_shell() { send_frame "{\"type\":\"shell_open\",\"sessionId\":\"$1\"${2:+,$2}}"; }
type_in() { send_frame "{\"type\":\"shell_input\",\"sessionId\":\"$1\",\"data\":\"$(b64 "$2")\"}"; }
frames_of() { records ".data.sessionId? == \"$1\" and .data.type? == \"$2\""; }
# output ID: everything the session printed, decoded and joined.
output() {
  local line
  frames_of "$1" shell_output | jq -r .data.data | while read -r line; do
    printf '%s' "$line" | base64 -d
  done
}
# wait_output ID FIXED_TEXT [SECS]
wait_output() {
  local i
  for ((i = 0; i < ${3:-15} * 10; i++)); do
    # Captured first: with pipefail, grep -q leaving early would fail the pipeline.
    [[ $(output "$1") == *"$2"* ]] && return 0
    sleep 0.1
  done
  fail "session $1 printed no $(printf %q "$2"); got $(output "$1" | tail -c 300 | od -c | tail -n 5)"
}
# shell_pid ID: the pid of the session's shell, asked from the shell itself.
shell_pid() {
  type_in "$1" $'echo PID=$$=\n'
  local i pid= out
  for ((i = 0; i < 100; i++)); do
    out=$(output "$1")
    [[ $out =~ PID=([0-9]+)= ]] && pid=${BASH_REMATCH[1]}
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  fail "session $1 did not tell its pid"
}
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_gone() {
  local i
  for ((i = 0; i < 100; i++)); do gone "$1" && return 0; sleep 0.05; done
  fail "process $1 still alive"
}

# Open, the user, typing, resizing.
open_shell s1 '"cols":80,"rows":24'
ready=$(wait_record '.data.type? == "shell_ready" and .data.sessionId? == "s1"' 20 | jq -c .data)
user=$(jq -r .username <<<"$ready")
expect_eq "ready keys" "$(jq -c keys <<<"$ready")" '["sessionId","type","username"]'
if [ "$user" = root ]; then
  wait_for_line "$AGENT_LOG" '^shell: session s1 as root \(no user detected\)$'
else
  getent passwd "$user" >/dev/null || fail "ready names an unknown user $user"
  wait_for_line "$AGENT_LOG" "^shell: session s1 as \"$user\"\$"
fi
ok "shell_ready as $user, logged on standard output"
type_in s1 $'echo hel\'\'lo\n'
wait_output s1 hello
ok "typed echo prints hello"
send_frame '{"type":"shell_resize","sessionId":"s1","cols":100,"rows":40}'
type_in s1 $'stty size\n'
wait_output s1 "40 100"
ok "resize to 100x40 seen by stty"
raw=$(frames_of s1 shell_output | head -n 1 | jq .raw)
[[ $raw == '"{\"data\":\"'*'\",\"sessionId\":\"s1\",\"type\":\"shell_output\"}\n"' ]] ||
  fail "output frame layout: $raw"
type_in s1 $'exit\n'
wait_record '.data.type? == "shell_closed" and .data.sessionId? == "s1"' 10 >/dev/null
sleep 0.5
expect_eq "shell_closed count" "$(frames_of s1 shell_closed | wc -l)" 1
before=$(frames_of s1 shell_output | wc -l)
type_in s1 $'echo late\n'
sleep 0.5
expect_eq "output after the end" "$(frames_of s1 shell_output | wc -l)" "$before"
ok "exit reported once; later input ignored"

# shell_close of a live session: killed, nothing sent.
open_shell s2
wait_record '.data.type? == "shell_ready" and .data.sessionId? == "s2"' 20 >/dev/null
pid=$(shell_pid s2)
sleep 0.3
count=$(records '.data.sessionId? == "s2"' | wc -l)
send_frame '{"type":"shell_close","sessionId":"s2"}'
wait_gone "$pid"
sleep 0.5
expect_eq "frames after shell_close" "$(records '.data.sessionId? == "s2"' | wc -l)" "$count"
ok "shell_close kills the shell and sends nothing"

# A second shell_open with the same id replaces the first silently.
open_shell s3
wait_record '.data.type? == "shell_ready" and .data.sessionId? == "s3"' 20 >/dev/null
first=$(shell_pid s3)
open_shell s3
wait_record_count '.data.type? == "shell_ready" and .data.sessionId? == "s3"' 2 20
wait_gone "$first"
type_in s3 $'echo sec\'\'ond\n'
wait_output s3 second
expect_eq "shell_closed for the replaced session" "$(frames_of s3 shell_closed | wc -l)" 0
ok "second open replaces the first without shell_closed"

# Bad input and unknown ids are ignored; a command passes through to the core.
count=$(records '.data.sessionId? != null' | wc -l)
send_frame '{"type":"shell_input","sessionId":"s3","data":"!!not base64"}'
send_frame '{"type":"shell_input","sessionId":"nope","data":"ZWNobyBoaQo="}'
send_frame '{"type":"shell_resize","sessionId":"nope","cols":80,"rows":24}'
send_frame '{"type":"shell_close","sessionId":"nope"}'
send_frame '{"type":"shell_open"}'
id=$(send_command execute_command '{"cmd":"echo passed"}')
res=$(wait_result "$id")
expect_eq "command beside the shell" "$(jq -c '[.success, .stdout]' <<<"$res")" '[true,"passed\n"]'
sleep 0.3
expect_eq "frames for bad shell messages" "$(records '.data.sessionId? != null' | wc -l)" "$count"
ok "invalid base64 and unknown ids ignored; command handled by the core"

# A 3-byte character cut between two output frames is whole again when they are joined.
# The file is written out in one piece, so the terminal's full reads start one byte off the
# characters' rhythm and end inside them.
type_in s3 $'stty -opost -echo; f=$(mktemp); (printf a; yes \xe2\x82\xac | tr -d \'\\n\' | head -c 30000) >"$f"; cat "$f"; rm -f "$f"; echo; echo do\'\'ne\n'
wait_output s3 done 20
want=$(printf a; for _ in $(seq 10000); do printf '\xe2\x82\xac'; done)
[[ $(output s3) == *"$want"* ]] || fail "joined output does not hold the characters intact"
splits=0
while read -r data; do
  last=$(printf '%s' "$data" | base64 -d | tail -c 1 | od -An -tx1 | tr -d ' ')
  if [ "$last" = e2 ] || [ "$last" = 82 ]; then splits=$((splits + 1)); fi
done < <(frames_of s3 shell_output | jq -r .data.data)
[ "$splits" -gt 0 ] || fail "no frame ended inside a character"
ok "characters split across $splits frame boundaries restored"
send_frame '{"type":"shell_close","sessionId":"s3"}'

# Nothing left behind: descriptors, threads and children back to where they were.
for ((i = 0; i < 100; i++)); do
  [ "$(fd_count "$AGENT_PID")" = "$base_fds" ] && [ "$(thread_count "$AGENT_PID")" = "$base_threads" ] &&
    [ "$(child_count "$AGENT_PID")" = "$base_children" ] && break
  sleep 0.1
done
expect_eq "descriptors" "$(fd_count "$AGENT_PID")" "$base_fds"
expect_eq "threads" "$(thread_count "$AGENT_PID")" "$base_threads"
expect_eq "children" "$(child_count "$AGENT_PID")" "$base_children"
ok "no descriptor, thread or child left"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0
e2e_done
