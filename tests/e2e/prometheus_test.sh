#!/usr/bin/env bash
# The agent's scrape endpoint on a rig with two faked NVIDIA GPUs and a miner journal: the page
# passes the format's own checker, a real Prometheus server started here on 127.0.0.1 scrapes it
# and answers queries with the GPU figures, the counters follow the session, and hostile clients
# (slow, huge, many, POST) neither hold up the session and its ticks nor leave anything behind.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
# The memory check below looks for what the agent keeps: the sanitizer's quarantine, which holds
# freed memory back, would count every tick's churn as growth.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:quarantine_size_mb=0"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"
for tool in promtool prometheus; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-deps.sh)"
done

metrics='.kind == "text" and .data.type? == "metrics"'
heartbeats='.kind == "text" and .data.type? == "heartbeat"'

fake_nvidia_rig
start_backend

# --- Off unless asked for: no listening socket of the agent's own beyond the backend connection.
start_agent -token e2e-token
wait_heartbeat 1 30 >/dev/null
expect_eq "listening sockets without -metrics-listen" \
  "$(ss -Hltnp 2>/dev/null | grep -c "pid=$AGENT_PID," || true)" 0
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10

# --- On: port 0 lets the system pick a free port, which the start-up line names.
start_agent -token e2e-token -interval 1 -metrics-listen 0
wait_for_line "$AGENT_LOG" '✓ Metrics endpoint listening on http://127\.0\.0\.1:[0-9]+/metrics' 30
SCRAPE_ADDR=$(sed -nE 's|.*✓ Metrics endpoint listening on http://(127\.0\.0\.1:[0-9]+)/metrics.*|\1|p' "$AGENT_LOG" | head -n 1)
SCRAPE_URL=http://$SCRAPE_ADDR/metrics
wait_heartbeat 2 30 >/dev/null

# scrape: the page, or fails.
scrape() { curl -fsS --max-time 10 "$SCRAPE_URL" || fail "scrape of $SCRAPE_URL failed"; }

# A tick that ran out of its shared deadline on a loaded machine has no GPUs; wait for one that has.
page=""
for _ in $(seq 240); do
  page=$(scrape)
  grep -q '^kolv_gpu_hashrate_hashes_per_second{' <<<"$page" && break
  sleep 0.5
done
grep -q '^kolv_gpu_hashrate_hashes_per_second{' <<<"$page" || fail "no GPU hashrate on the page: $page"
promtool check metrics <<<"$page" || fail "promtool finds fault with the page"
ok "the page passes promtool check metrics"
expect_eq "content type" \
  "$(curl -fsS --max-time 10 -o /dev/null -w '%{content_type}' "$SCRAPE_URL")" \
  "text/plain; version=0.0.4; charset=utf-8"

# --- A real Prometheus server scrapes the agent every second.
prom_port=$(free_port)
mkdir -p "$E2E_DIR/prometheus"
cat >"$E2E_DIR/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kolv-agent
    static_configs:
      - targets: ['$SCRAPE_ADDR']
EOF
prometheus --config.file="$E2E_DIR/prometheus/prometheus.yml" \
  --storage.tsdb.path="$E2E_DIR/prometheus/data" --web.listen-address="127.0.0.1:$prom_port" \
  </dev/null >"$E2E_DIR/prometheus.log" 2>&1 &
E2E_PIDS+=("$!")
PROM_URL=http://127.0.0.1:$prom_port

# prom_query PROMQL: the result vector as "labels-as-json value" lines, sorted.
prom_query() {
  curl -fsS --max-time 10 --get --data-urlencode "query=$1" "$PROM_URL/api/v1/query" 2>/dev/null |
    jq -r '.data.result[] | "\(.metric | del(.__name__, .instance, .job) | tojson) \(.value[1])"' |
    sort
}
# wait_query PROMQL WANT [SECS]: waits until the query gives exactly WANT.
wait_query() {
  local got="" i
  for ((i = 0; i < ${3:-90} * 2; i++)); do
    got=$(prom_query "$1" || true)
    [ "$got" == "$2" ] && return 0
    sleep 0.5
  done
  fail "query $1: got $(printf %q "$got"), want $(printf %q "$2")"
}

# The expected series, from the fixtures the fake tools print (not from the agent).
mapfile -t names <"$GPU_FIXTURES/query-name.txt"
want_temps=$(awk -F', *' '{print NR-1, $2}' "$GPU_FIXTURES/query-stats.txt" |
  while read -r gpu temp; do printf '{"gpu":"%s","name":"%s"} %s\n' "$gpu" "${names[$gpu]}" "$temp"; done |
  sort)
want_hashrates=$(nvidia_rig_hashrates | while read -r gpu ths; do
  printf '{"gpu":"%s","name":"%s"} %s\n' "$gpu" "${names[$gpu]}" "$(jq -n "$ths * 1e12")"
done | sort)
wait_query 'up{job="kolv-agent"}' '{} 1' 120
wait_query kolv_gpu_temperature_celsius "$want_temps"
wait_query kolv_gpu_hashrate_hashes_per_second "$want_hashrates"
wait_query kolv_backend_connected '{} 1'
ok "Prometheus scrapes the agent and returns the GPU temperatures and hashrates"

# --- The farm dashboard's queries run on this server, and its headline panels show this rig.
dashboard=$SOURCE_DIR/packaging/grafana/kolv-farm.json
panel_expr() { jq -r --arg t "$1" '.panels[] | select(.title == $t) | .targets[0].expr' "$dashboard" |
  sed -e 's/\$job/.+/g' -e 's/\$stale/120/g'; }
while IFS= read -r title; do
  expr=$(panel_expr "$title")
  expect_eq "query status of panel \"$title\"" "$(curl -fsS --max-time 10 --get \
    --data-urlencode "query=$expr" "$PROM_URL/api/v1/query" | jq -r .status)" success
done < <(jq -r '.panels[].title' "$dashboard")
total=$(nvidia_rig_hashrates | jq -Rn '[inputs | split(" ")[1] | tonumber * 1e12] | add')
wait_query "$(panel_expr "Hashrate per rig")" "{\"machine\":\"$E2E_MACHINE\"} $total"
wait_query "$(panel_expr "Rigs not reporting")" '{} 0'
ok "the dashboard's queries work and show the rig"

# --- The counters follow the session: one command answered, one reconnect.
id=$(send_command execute_command '{"cmd":"true"}')
wait_result "$id" 30 >/dev/null
wait_query kolv_commands_handled_total '{} 1'
drop_connection
wait_heartbeat 3 60 >/dev/null
wait_query kolv_backend_reconnects_total '{} 1'
wait_query kolv_backend_connected '{} 1'
ok "commands and reconnects are counted"

# --- Hostile clients, all at once in each round: slow ones, a huge request, a flood and POSTs.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status"; }
hold_connection() { # [TEXT]: connects, sends TEXT, then reads until the agent closes (20 s at most)
  (exec 3<>"/dev/tcp/${SCRAPE_ADDR%:*}/${SCRAPE_ADDR#*:}" && printf '%s' "${1:-}" >&3 &&
    timeout 20 cat <&3 >/dev/null) 2>/dev/null
}
# The HTTP status of a POST and of a request with a 100 kB header ("000": closed unanswered).
post_code() { curl -sS --max-time 10 -o /dev/null -w '%{http_code}\n' -X POST --data 'x=1' "$SCRAPE_URL" 2>/dev/null || true; }
huge_code() {
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}\n' \
    -H "X-Filler: $(head -c 100000 /dev/zero | tr '\0' a)" "$SCRAPE_URL" 2>/dev/null || true
}
abuse_round() {
  local pids=() i pid
  for i in $(seq 3); do hold_connection 'GET /metr' & pids+=("$!"); done
  huge_code >>"$E2E_DIR/huge.codes" &
  pids+=("$!")
  for i in $(seq 30); do hold_connection & pids+=("$!"); done
  for i in $(seq 5); do post_code >>"$E2E_DIR/post.codes" & pids+=("$!"); done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  # With the places free again, a POST and a huge request are answered, not just dropped.
  post_code >>"$E2E_DIR/post.codes"
  huge_code >>"$E2E_DIR/huge.codes"
}

# Sockets are what the abuse opens; a descriptor count would also see a tick's tool pipes.
fds_before=$(socket_count "$AGENT_PID")
threads_before=$(thread_count "$AGENT_PID")
abuse_round # warms every path up, so the memory figure after it is the steady one
rss_warm=$(rss_kb)
ticks_before=$(records "$metrics" | wc -l)
for _ in $(seq 5); do abuse_round; done
rss_after=$(rss_kb)
# Every request that got an answer was refused as it should be (while the places were taken, some
# were closed unanswered).
expect_eq "answers to a POST" "$(grep -v '^000$' "$E2E_DIR/post.codes" | sort -u | tr '\n' ' ')" "405 "
expect_eq "answers to a huge request" \
  "$(grep -v '^000$' "$E2E_DIR/huge.codes" | sort -u | tr '\n' ' ')" "431 "
# The session went on: no reconnect, and ticks kept arriving.
expect_eq "connections (heartbeats) after the abuse" "$(records "$heartbeats" | wc -l)" 3
wait_record_count "$metrics" $((ticks_before + 2)) 60
# Nothing was left behind, and scrapes are served as before.
for _ in $(seq 300); do [ "$(socket_count "$AGENT_PID")" -le "$fds_before" ] && break; sleep 0.1; done
expect_eq "sockets after the abuse" "$(socket_count "$AGENT_PID")" "$fds_before"
expect_eq "threads after the abuse" "$(thread_count "$AGENT_PID")" "$threads_before"
grep -q '^kolv_backend_connected 1$' <<<"$(scrape)" || fail "no scrape after the abuse"
echo "agent memory: ${rss_warm} kB after the first round, ${rss_after} kB after five more"
[ $((rss_after - rss_warm)) -lt 8192 ] || fail "memory grew by $((rss_after - rss_warm)) kB"
ok "slow, huge, many and POST clients: session and ticks go on, nothing left behind"

kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
expect_eq "exit status after SIGTERM" "$EXIT_STATUS" 0
# (The dropped connection may cost one metrics send its frame; that error is the session's own.)
if grep -Eq 'ERROR: (metrics endpoint|panic)' "$AGENT_LOG"; then
  fail "endpoint errors in the agent log: $(grep -E 'ERROR: (metrics endpoint|panic)' "$AGENT_LOG" | head -n 3)"
fi
e2e_done
