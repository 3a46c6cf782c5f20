#!/usr/bin/env bash
# Metrics reports from the real agent: first on this machine as it is, then with two NVIDIA GPUs
# and a GPU miner's journal faked by tools bind-mounted over /usr/local/sbin (searched first by the
# login PATH) in a private mount namespace, so the machine's own files stay untouched.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

SOURCE_DIR=${KOLV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
GPU_FIXTURES=$SOURCE_DIR/tests/fixtures/gpu
MINER_FIXTURES=$SOURCE_DIR/tests/fixtures/miner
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
fake=$E2E_DIR/fake-sbin
mkdir -p "$fake"
cat >"$fake/nvidia-smi" <<EOF
#!/bin/bash
case "\$*" in
  "--query-gpu=name --format=csv,noheader") cat '$GPU_FIXTURES/query-name.txt' ;;
  "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed --format=csv,noheader,nounits")
    cat '$GPU_FIXTURES/query-stats.txt' ;;
  "--query-gpu=driver_version --format=csv,noheader") cat '$GPU_FIXTURES/query-driver.txt' ;;
  "") cat '$GPU_FIXTURES/banner.txt' ;;
  "-i 0 --query-compute-apps=process_name --format=csv,noheader")
    printf '/usr/lib/xorg/Xorg\n$E2E_DIR/bin/alpha-miner\n' ;;
  "-i 1 --query-compute-apps=process_name --format=csv,noheader") ;;
  "--query-compute-apps=pid,process_name --format=csv,noheader") ;;
  *) echo "fake nvidia-smi: unexpected arguments: \$*" >&2; exit 9 ;;
esac
EOF
cat >"$fake/systemctl" <<'EOF'
#!/bin/bash
case "$*" in
  "is-active -- alpha-miner.service") echo active ;;
  is-active*) echo inactive; exit 3 ;;
  *) exit 1 ;;
esac
EOF
cat >"$fake/journalctl" <<EOF
#!/bin/bash
case "\$2" in
  alpha-miner.service) cat '$MINER_FIXTURES/journal-gpu-miner-status.txt' ;;
  *) echo "-- No entries --" ;;
esac
EOF
# The CPU power and temperature tools answer at once, so that on a busy machine the GPU reader
# still finds time left under the tick's shared 15-second deadline.
for tool in sensors turbostat; do printf '#!/bin/sh\nexit 1\n' >"$fake/$tool"; done
chmod 755 "$fake"/*
mount --bind "$fake" /usr/local/sbin

# The compute process of GPU 0, found again by its base name and timed by its age.
mkdir -p "$E2E_DIR/bin"
cp "$(command -v sleep)" "$E2E_DIR/bin/alpha-miner"
"$E2E_DIR/bin/alpha-miner" 600 &
E2E_PIDS+=("$!")

# The hashrate each GPU last logged, read from the journal independently of the agent.
want_hashrates=$(sed -nE 's/.* gpu=([0-9]+):.*hashrate_th_s=([0-9.]+).*/\1 \2/p' \
  "$MINER_FIXTURES/journal-gpu-miner-status.txt" |
  awk '{last[$1]=$2} END {printf "[\"%s TH/s\",\"%s TH/s\"]", last[0], last[1]}')

start_agent -token e2e-token -interval 1
# A tick whose shared deadline ran out before the GPU reader (a machine under heavy load) reports
# no GPU, as it should; the next report with GPUs is the one looked at.
report=$(wait_record "$metrics and (.data.payload.gpu | length) > 0" 120 | jq -c .data.payload)
expect_eq "GPU count" "$(jq '.gpu | length' <<<"$report")" 2
expect_eq "GPU names" "$(jq -c '[.gpu[].name]' <<<"$report")" \
  "$(jq -Rsc 'split("\n") | map(select(. != ""))' "$GPU_FIXTURES/query-name.txt")"
expect_eq "GPU hashrates" "$(jq -c '[.gpu[].hashrate]' <<<"$report")" "$want_hashrates"
expect_eq "passive card has no fan" "$(jq -c '[.gpu[] | has("fanPct")]' <<<"$report")" '[true,false]'
expect_eq "driver and CUDA" "$(jq -c '[.gpu[] | [.driverVersion, .cudaVersion]] | unique' <<<"$report")" \
  '[["535.129.03","12.2"]]'
expect_eq "GPU 0 process" "$(jq -r '.gpu[0].process.name' <<<"$report")" "$E2E_DIR/bin/alpha-miner"
expect_eq "GPU 0 process age is a whole number" \
  "$(jq '.gpu[0].process.uptimeSec | (type == "number" and . >= 0 and floor == .)' <<<"$report")" true
expect_eq "GPU 1 has no process" "$(jq '.gpu[1] | has("process")' <<<"$report")" false
grep -q 'GPUs collected: count=2' "$AGENT_LOG" || fail "no GPU count line in the agent log"
ok "report carries both GPUs with their hashrates"

e2e_done
