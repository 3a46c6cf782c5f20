#!/usr/bin/env bash
# execute_command through the real session: each kind of result, results of long commands in the
# order they finish, and 100 commands sent at once each answered exactly once.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent -token e2e-token
wait_heartbeat 1 >/dev/null

# Every case is sent before any answer is awaited, so they run side by side.
declare -A want_ok want_err
expect_ok() { want_ok[$(send_command execute_command "$2")]="$1|$3"; }
expect_err() { want_err[$(send_command "$3" "$2")]="$1|$4"; }

expect_ok "two words via bash -c, output kept exactly" '{"cmd":"printf \"a  b\\n\"; echo second"}' $'a  b\nsecond\n'
expect_ok "one word run directly" '{"cmd":"pwd"}' "$AGENT_HOME"$'\n'
expect_ok "timeout given as text is ignored" '{"cmd":"echo t","timeout":"60"}' $'t\n'
expect_err "exit status text, output lost" '{"cmd":"echo lost; exit 3"}' execute_command "exit status 3"
expect_err "standard error text" '{"cmd":"echo oops >&2; exit 1"}' execute_command $'oops\n'
expect_err "cmd missing" '{}' execute_command "cmd parameter required"
expect_err "cmd empty" '{"cmd":""}' execute_command "cmd parameter required"
expect_err "cmd a number" '{"cmd":5}' execute_command "cmd parameter required"
expect_err "cmd only blanks" '{"cmd":"   "}' execute_command "empty command"
expect_err "deadline already passed" '{"cmd":"echo never","timeout":0.5}' execute_command \
  "context deadline exceeded"
expect_err "unknown command" '{"cmd":"true"}' Execute_command "unknown command type: Execute_command"
expect_err "empty command name" '{}' "" "unknown command type: "
redirect_id=$(send_command execute_command '{"cmd":"date>x"}')

for id in "${!want_ok[@]}"; do
  IFS='|' read -r -d '' what stdout <<<"${want_ok[$id]}" || true
  stdout=${stdout%$'\n'}  # drop the here-string's own line feed
  res=$(wait_result "$id")
  expect_eq "$what: keys" "$(jq -c 'keys' <<<"$res")" \
    '["duration","exitCode","id","stderr","stdout","success","type"]'
  expect_eq "$what: success" "$(jq -c '[.type, .success, .exitCode, .stderr]' <<<"$res")" \
    '["command_result",true,0,""]'
  expect_eq "$what: stdout" "$(jq -j .stdout <<<"$res"; echo .)" "$stdout."
  ok "$what"
done
for id in "${!want_err[@]}"; do
  IFS='|' read -r -d '' what stderr <<<"${want_err[$id]}" || true
  stderr=${stderr%$'\n'}
  res=$(wait_result "$id")
  expect_eq "$what: keys" "$(jq -c 'keys' <<<"$res")" '["duration","exitCode","id","stderr","success","type"]'
  expect_eq "$what: failure" "$(jq -c '[.type, .id, .success, .exitCode]' <<<"$res")" \
    "[\"command_result\",\"$id\",false,1]"
  expect_eq "$what: stderr" "$(jq -j .stderr <<<"$res"; echo .)" "$stderr."
  [[ $(jq .duration <<<"$res") =~ ^[0-9]+$ ]] || fail "$what: duration is not whole milliseconds"
  ok "$what"
done

res=$(wait_result "$redirect_id")
expect_eq "one word with a redirection" "$(jq -c '[.success, has("stdout")]' <<<"$res")" '[false,false]'
[ ! -e "$AGENT_HOME/x" ] || fail "one word with a redirection went through a shell"
ok "one word with a redirection is a program name"

# Result frames are the JSON with its keys in ascending order and one line feed.
raw=$(records '.data.type? == "command_result"' | head -n 1 | jq .raw)
[[ $raw == '"{\"duration\":'*'\n"' ]] || fail "result frame layout: $raw"

# A numeric id and params that are a list.
send_frame '{"type":"command","id":42,"command":"execute_command","params":["x"]}'
res=$(wait_record '.data.type? == "command_result" and .data.stderr? == "cmd parameter required" and .data.id == ""' | jq -c .data)
ok "numeric id answered with an empty id; list params are no params"

# Two long commands back to back are answered in the order they finish.
slow=order-slow fast=order-fast
printf '%s\n' \
  '{"type":"command","id":"order-slow","command":"execute_command","params":{"cmd":"sleep 1; echo slow"}}' \
  '{"type":"command","id":"order-fast","command":"execute_command","params":{"cmd":"echo fast; true"}}' |
  send_frames
wait_result "$slow" >/dev/null
order=$(records ".data.type? == \"command_result\" and (.data.id == \"$slow\" or .data.id == \"$fast\")" |
  jq -r .data.id | tr '\n' ' ')
expect_eq "finish order" "$order" "$fast $slow "
ok "results in the order the commands finish"

# 100 commands at once: every one answered, each exactly once, with its own output.
for i in $(seq 100); do
  printf '{"type":"command","id":"bulk-%d","command":"execute_command","params":{"cmd":"echo %d; true"}}\n' "$i" "$i"
done | send_frames
wait_record_count '.data.type? == "command_result" and (.data.id | startswith("bulk-"))' 100 60
bulk=$(records '.data.type? == "command_result" and (.data.id | startswith("bulk-"))')
expect_eq "distinct bulk results" "$(jq -r .data.id <<<"$bulk" | sort -u | wc -l)" 100
expect_eq "bulk results" "$(wc -l <<<"$bulk")" 100
bad=$(jq -c 'select(.data.success != true or .data.stdout != ((.data.id | ltrimstr("bulk-")) + "\n"))' <<<"$bulk")
[ -z "$bad" ] || fail "bulk results with wrong content: $(head -n 3 <<<"$bad")"
sleep 0.5
expect_eq "bulk results after a pause" "$(records '.data.type? == "command_result" and (.data.id | startswith("bulk-"))' | wc -l)" 100
ok "100 commands at once, each answered once"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0
e2e_done
