#!/usr/bin/env bash
# Metrics reports from the real agent: first on this machine as it is, then with two NVIDIA GPUs
# and a GPU miner's journal faked by tools bind-mounted over /usr/local/sbin (searched first by the
# login PATH) in a private mount namespace, so the machine's own files stay untouched.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

metrics='.kind == "text" and .data.type? == "metrics"'

# --- This machine as it is: reports every second, each a whole bare envelope.
start_backend
start_agent -token e2e-token -interval 1
wait_record_count "$metrics" 2 60
first=$(records "$metrics" | head -n 1)
expect_eq "frame ends without a line feed" "$(jq '.raw | endswith("\n")' <<<"$first")" false
expect_eq "envelope keys in wire order" "$(jq -r '.raw' <<<"$first" | jq -c 'keys_unsorted')" \
  '["type","machine","ts","auth","payload"]'
expect_eq "machine and token" "$(jq -c '[.data.machine, .data.auth.token]' <<<"$first")" \
  '["e2e-rig","e2e-token"]'
expect_eq "payload keys" "$(jq -c '.data.payload | keys' <<<"$first")" \
  '["agent","cpu","gpu","net","networkStatus","services","systemInfo"]'
expect_eq "gpu and services are arrays" \
  "$(jq -c '.data.payload | [(.gpu | type), (.services | type)]' <<<"$first")" '["array","array"]'
expect_eq "cpu name present" "$(jq '.data.payload.cpu.name | type' <<<"$first")" '"string"'
expect_eq "agent digest reported" "$(jq '.data.payload.agent.sha256 | length' <<<"$first")" 64
expect_eq "metrics errors in the agent log" \
  "$(count_lines "$AGENT_LOG" 'ERROR: (failed to (send|marshal) metrics|panic during metrics)')" 0
ok "metrics every second received and parsed"
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
expect_eq "exit status after SIGTERM" "$EXIT_STATUS" 0

# --- Two GPUs and a GPU miner running as the systemd unit alpha-miner.
fake_nvidia_rig
want_hashrates=$(nvidia_rig_hashrates | jq -Rsc 'split("\n") | map(select(. != "") | split(" ")[1] + " TH/s")')

start_agent -token e2e-token -interval 1
# A tick whose shared deadline ran out before the GPU reader or the miner's log (a machine under
# heavy load) reports no GPU, no hashrate or no process age, as it should; the next whole report is
# the one looked at.
whole='(.data.payload.gpu | length) > 0 and all(.data.payload.gpu[]; .hashrate != "")
  and (.data.payload.gpu[0].process.uptimeSec? != null)'
report=$(wait_record "$metrics and $whole" 120 | jq -c .data.payload)
expect_eq "GPU count" "$(jq '.gpu | length' <<<"$report")" 2
expect_eq "GPU names" "$(jq -c '[.gpu[].name]' <<<"$report")" \
  "$(jq -Rsc 'split("\n") | map(select(. != ""))' "$GPU_FIXTURES/query-name.txt")"
expect_eq "GPU hashrates" "$(jq -c '[.gpu[].hashrate]' <<<"$report")" "$want_hashrates"
expect_eq "passive card has no fan" "$(jq -c '[.gpu[] | has("fanPct")]' <<<"$report")" '[true,false]'
expect_eq "driver and CUDA" "$(jq -c '[.gpu[] | [.driverVersion, .cudaVersion]] | unique' <<<"$report")" \
  '[["535.129.03","12.2"]]'
expect_eq "GPU 0 process" "$(jq -r '.gpu[0].process.name' <<<"$report")" "$MINER_BIN"
expect_eq "GPU 0 process age is a whole number" \
  "$(jq '.gpu[0].process.uptimeSec | (type == "number" and . >= 0 and floor == .)' <<<"$report")" true
expect_eq "GPU 1 has no process" "$(jq '.gpu[1] | has("process")' <<<"$report")" false
grep -q 'GPUs collected: count=2' "$AGENT_LOG" || fail "no GPU count line in the agent log"
ok "report carries both GPUs with their hashrates"

e2e_done
