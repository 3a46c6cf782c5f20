# A rig with two NVIDIA GPUs and a GPU miner running as the systemd unit alpha-miner, for the
# end-to-end tests: tools this machine lacks are written to a folder bind-mounted over
# /usr/local/sbin (searched first by the login PATH). Source it after lib.sh from a test that runs
# in a private mount namespace, then call fake_nvidia_rig; the machine's own files stay untouched.
#
#   fake_nvidia_rig     mounts the tools and starts the GPU 0 compute process; sets GPU_FIXTURES,
#                       MINER_FIXTURES, MINER_JOURNAL and MINER_BIN

SOURCE_DIR=${KOLV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
GPU_FIXTURES=$SOURCE_DIR/tests/fixtures/gpu
MINER_FIXTURES=$SOURCE_DIR/tests/fixtures/miner
MINER_JOURNAL=$MINER_FIXTURES/journal-gpu-miner-status.txt

fake_nvidia_rig() {
  local fake=$E2E_DIR/fake-sbin tool
  MINER_BIN=$E2E_DIR/bin/alpha-miner
  mkdir -p "$fake"
  cat >"$fake/nvidia-smi" <<EOS
#!/bin/bash
case "\$*" in
  "--query-gpu=name --format=csv,noheader") cat '$GPU_FIXTURES/query-name.txt' ;;
  "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed --format=csv,noheader,nounits")
    cat '$GPU_FIXTURES/query-stats.txt' ;;
  "--query-gpu=driver_version --format=csv,noheader") cat '$GPU_FIXTURES/query-driver.txt' ;;
  "") cat '$GPU_FIXTURES/banner.txt' ;;
  "-i 0 --query-compute-apps=process_name --format=csv,noheader")
    printf '/usr/lib/xorg/Xorg\n$MINER_BIN\n' ;;
  "-i 1 --query-compute-apps=process_name --format=csv,noheader") ;;
  "--query-compute-apps=pid,process_name --format=csv,noheader") ;;
  *) echo "fake nvidia-smi: unexpected arguments: \$*" >&2; exit 9 ;;
esac
EOS
  cat >"$fake/systemctl" <<'EOS'
#!/bin/bash
case "$*" in
  "is-active -- alpha-miner.service") echo active ;;
  is-active*) echo inactive; exit 3 ;;
  *) exit 1 ;;
esac
EOS
  cat >"$fake/journalctl" <<EOS
#!/bin/bash
case "\$2" in
  alpha-miner.service) cat '$MINER_JOURNAL' ;;
  *) echo "-- No entries --" ;;
esac
EOS
  # The CPU power and temperature tools answer at once, so that on a busy machine the GPU reader
  # still finds time left under the tick's shared 15-second deadline.
  for tool in sensors turbostat; do printf '#!/bin/sh\nexit 1\n' >"$fake/$tool"; done
  chmod 755 "$fake"/*
  mount --bind "$fake" /usr/local/sbin

  # The compute process of GPU 0, found again by its base name and timed by its age.
  mkdir -p "$(dirname "$MINER_BIN")"
  cp "$(command -v sleep)" "$MINER_BIN"
  "$MINER_BIN" 600 &
  E2E_PIDS+=("$!")
}

# nvidia_rig_hashrates: "GPU value" lines, the hashrate (TH/s) each GPU last logged, read from the
# journal independently of the agent.
nvidia_rig_hashrates() {
  sed -nE 's/.* gpu=([0-9]+):.*hashrate_th_s=([0-9.]+).*/\1 \2/p' "$MINER_JOURNAL" |
    awk '{last[$1]=$2} END {for (g in last) print g, last[g]}' | sort -n
}
