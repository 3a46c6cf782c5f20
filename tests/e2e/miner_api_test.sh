#!/usr/bin/env bash
# Hashrates and shares from the miners' own APIs, with fake miners (small HTTP servers running
# under the miners' process names) on loopback: a lolMiner that numbers the two NVIDIA cards the
# other way round from nvidia-smi, an xmrig with no journal, an endpoint given in KOLV_MINER_API,
# the log's figures winning where both exist, bad ports beside good ones, and the Prometheus
# page's share counters.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"
for tool in python3 promtool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-deps.sh)"
done
API_FIXTURES=$SOURCE_DIR/tests/fixtures/minerapi
FAKE_API=$SOURCE_DIR/tests/e2e/fake_miner_api.py

# start_miner NAME MODE [FILE]: starts a fake miner; sets MINER_PORT.
start_miner() {
  local port_file=$E2E_DIR/miner.$RANDOM.port
  python3 "$FAKE_API" "$1" "$2" "$port_file" "${3:-}" </dev/null >>"$E2E_DIR/miners.log" 2>&1 &
  E2E_PIDS+=("$!")
  for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
  [ -s "$port_file" ] || fail "the fake $1 did not start"
  MINER_PORT=$(cat "$port_file")
}

# last_metrics JQ: the filter applied to the newest metrics report.
last_metrics() {
  jq -c "select(.kind == \"text\" and .data.type? == \"metrics\") | .data.payload | $1" \
    "$BACKEND_RECORD" | tail -n 1
}
# wait_metrics JQ WANT [SECS]: waits until the newest report gives WANT.
wait_metrics() {
  local got="" i
  for ((i = 0; i < ${3:-60} * 4; i++)); do
    got=$(last_metrics "$1" 2>/dev/null || true)
    [ "$got" == "$2" ] && return 0
    sleep 0.25
  done
  fail "reports: $1 gave $got, want $2"
}

# The rig: two NVIDIA cards on buses 01 and 02, no miner unit (no journal to read).
echo none >"$E2E_DIR/active-unit"
fake_rig_tools rig
start_backend

# lolMiner lists the card on bus 02 first (20.5 Mh/s) and bus 01 second (61.2 Mh/s).
start_miner lolMiner lolminer "$API_FIXTURES/lolminer.json"
LOL_PORT=$MINER_PORT
start_miner xmrig xmrig "$API_FIXTURES/xmrig.json"
XMRIG_PORT=$MINER_PORT
# Bad ports of miner-named processes, beside the good ones.
bad_ports=()
for spec in t-rex:silent nbminer:ssh gminer:http500 rigel:huge bzminer:hostile teamredminer:tls; do
  start_miner "${spec%%:*}" "${spec#*:}"
  bad_ports+=("$MINER_PORT")
done

export KOLV_MINER_API=on
start_agent -token e2e-token -interval 1 -metrics-listen 0
wait_metrics '[.gpu[].hashrate]' '["61.20 MH/s","20.50 MH/s"]' 90
ok "lolMiner's speeds sit on the right cards although it numbers them the other way round"
wait_metrics '.cpu.hashrate' '"13.70 KH/s"'
ok "xmrig without a journal reports its CPU speed"
wait_for_line "$AGENT_LOG" "INFO: hashrate source: gpu 0 = api lolminer 127\.0\.0\.1:$LOL_PORT\$" 30
wait_for_line "$AGENT_LOG" "INFO: hashrate source: cpu = api xmrig 127\.0\.0\.1:$XMRIG_PORT\$" 30

# The scrape page: share counters per GPU and per miner, and it passes the format's checker.
SCRAPE_ADDR=$(sed -nE 's|.*✓ Metrics endpoint listening on http://(127\.0\.0\.1:[0-9]+)/metrics.*|\1|p' "$AGENT_LOG" | head -n 1)
page=$(curl -fsS --max-time 10 "http://$SCRAPE_ADDR/metrics")
grep -q '^kolv_gpu_shares_accepted_total{gpu="0",name="[^"]*"} 170$' <<<"$page" ||
  fail "no accepted shares of GPU 0 on the page: $page"
grep -q "^kolv_miner_shares_accepted_total{dialect=\"lolminer\",endpoint=\"127.0.0.1:$LOL_PORT\"} 230\$" <<<"$page" ||
  fail "no accepted shares of lolMiner on the page"
grep -q "^kolv_miner_shares_rejected_total{dialect=\"xmrig\",endpoint=\"127.0.0.1:$XMRIG_PORT\"} 3\$" <<<"$page" ||
  fail "no rejected shares of xmrig on the page"
grep -q "^kolv_miner_info{dialect=\"xmrig\",endpoint=\"127.0.0.1:$XMRIG_PORT\",port=\"$XMRIG_PORT\",version=\"6.21.0\"} 1\$" <<<"$page" ||
  fail "no xmrig info series on the page"
promtool check metrics <<<"$page" || fail "promtool finds fault with the page"
ok "the Prometheus page carries the share counters and passes promtool"

# Several ticks later each bad port has been logged once at most, and the reports kept coming.
metrics_cond='.kind == "text" and .data.type? == "metrics"'
wait_record_count "$metrics_cond" $(($(records "$metrics_cond" | wc -l) + 5)) 60
# (A port the tick's 1.5 s ran out on before it answered is not logged that tick: at most one line
# each, and the ports reached are logged.)
logged=0
for port in "${bad_ports[@]}"; do
  n=$(count_lines "$AGENT_LOG" "miner API 127\.0\.0\.1:$port: ")
  [ "$n" -le 1 ] || fail "$n log lines about the bad port $port"
  logged=$((logged + n))
done
[ "$logged" -ge 1 ] || fail "no bad port was logged"
expect_eq "GPU speeds with bad ports beside" "$(last_metrics '[.gpu[].hashrate]')" '["61.20 MH/s","20.50 MH/s"]'
ok "bad ports give no figure, one log line each at most, and leave the good figures alone"

# The miner unit comes back with its journal: the log's figures win on both cards.
want_log=$(nvidia_rig_hashrates | jq -Rsc 'split("\n") | map(select(. != "") | split(" ")[1] + " TH/s")')
echo alpha-miner >"$E2E_DIR/active-unit"
wait_metrics '[.gpu[].hashrate]' "$want_log"
wait_for_line "$AGENT_LOG" "INFO: hashrate source: gpu 1 = log\$" 30
ok "the log's figures win where both exist"
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10

# An endpoint given in KOLV_MINER_API: a process whose name is no miner's, so only the setting
# finds it.
echo none >"$E2E_DIR/active-unit"
start_miner apiserver any "$API_FIXTURES/trex.json"
export KOLV_MINER_API="trex@127.0.0.1:$MINER_PORT"
start_agent -token e2e-token -interval 1
wait_metrics '[.gpu[].hashrate]' '["25.20 MH/s","30.20 MH/s"]' 90
wait_for_line "$AGENT_LOG" "INFO: hashrate source: gpu 1 = api trex 127\.0\.0\.1:$MINER_PORT\$" 30
ok "an endpoint in KOLV_MINER_API is read"
e2e_done
