#!/usr/bin/env bash
# Registration on first start, the saved home file, its reuse on the next start, and the exact
# heartbeat frame.
source "$(dirname "$0")/lib.sh"

start_backend
start_agent

# First start: no token anywhere, so the agent registers with its machine name.
reg=$(wait_record '.kind == "register"')
expect_eq "register request" "$(jq -c .data <<<"$reg")" "{\"machine\":\"$E2E_MACHINE\"}"
token=$(jq -r .token <<<"$reg")
[[ $token =~ ^[0-9a-f]{32}$ ]] || fail "backend issued an odd token: $token"
wait_for_line "$AGENT_LOG" "✓ Registered and saved config for $E2E_MACHINE\$"
ok "registered"

# The heartbeat: exactly the four envelope keys in their order, the issued token, one line feed.
hb=$(wait_heartbeat 1)
raw=$(jq -r .raw <<<"$hb")
ts=$(jq -r .data.ts <<<"$hb")
expect_eq "heartbeat frame" "$(jq .raw <<<"$hb")" \
  "$(jq -n --arg m "$E2E_MACHINE" --arg t "$token" --argjson ts "$ts" \
    '"{\"type\":\"heartbeat\",\"machine\":\"\($m)\",\"ts\":\($ts),\"auth\":{\"token\":\"\($t)\"}}\n"')"
now=$(date +%s)
((ts <= now && ts >= now - 60)) || fail "heartbeat ts $ts is not the current time ($now)"
[[ $raw != *payload* ]] || fail "heartbeat carries a payload"
ok "heartbeat shape"

# The home file pins the effective settings, owner-only.
conf=$AGENT_HOME/.kolv/kolv-agent.json
[ -f "$conf" ] || fail "no $conf"
expect_eq "config dir mode" "$(stat -c %a "$AGENT_HOME/.kolv")" 700
expect_eq "config file mode" "$(stat -c %a "$conf")" 600
expect_eq "saved config" "$(jq -c . "$conf")" \
  "$(jq -cn --arg ws "$BACKEND_WS" --arg t "$token" --arg m "$E2E_MACHINE" \
    '{ws: $ws, token: $t, machine: $m, interval: 3600}')"
ok "saved config"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID"
expect_eq "exit status" "$EXIT_STATUS" 0

# Second start from the same home with no options but the endpoint's file: the saved token is
# used and nothing registers again.
first_log=$AGENT_LOG
(cd "$AGENT_HOME" && HOME=$AGENT_HOME exec "$AGENT_BIN") </dev/null >"$E2E_DIR/agent.again.log" 2>&1 &
AGENT_PID=$!
E2E_PIDS+=("$AGENT_PID")
AGENT_LOG=$E2E_DIR/agent.again.log
wait_for_line "$AGENT_LOG" "✓ Using configured token for machine $E2E_MACHINE\$"
hb2=$(wait_heartbeat 2)
expect_eq "token after restart" "$(jq -r .data.auth.token <<<"$hb2")" "$token"
expect_eq "registrations" "$(records '.kind == "register"' | wc -l)" 1
# Neither log shows the token itself.
! grep -q "$token" "$first_log" "$AGENT_LOG" "$BACKEND_LOG" || fail "a log shows the token"
ok "saved token reused"

e2e_done
