# A rig with two NVIDIA GPUs and a GPU miner running as the systemd unit alpha-miner, for the
# end-to-end tests: tools this machine lacks are written to a folder bind-mounted over
# /usr/local/sbin (searched first by the login PATH). Source it after lib.sh from a test that runs
# in a private mount namespace; the machine's own files stay untouched.
#
#   fake_nvidia_rig     mounts the tools and starts the GPU 0 compute process; sets GPU_FIXTURES,
#                       MINER_FIXTURES, MINER_JOURNAL and MINER_BIN
#   fake_rig_tools KIND [ARGS]
#                       mounts the tools alone: an nvidia-smi of the KIND (see below), the unit
#                       alpha-miner with its journal (active while $E2E_DIR/active-unit names it;
#                       write "none" there for a rig without a miner unit), and CPU tools that
#                       fail at once
#   fake_nvidia_smi FILE KIND [ARGS]
#                       writes the one fake nvidia-smi the tests use, of a kind:
#     rig [APP...]      the two GPUs of the samples, on buses 01 and 02: the monitoring queries
#                       print the captured outputs, GPU 0's compute processes are the APPs (none
#                       when not given), GPU 1 and the whole-rig list have none; any other call
#                       fails with status 9
#     overclock CALLS   appends "nvidia-smi ARGS" to the file CALLS; persistence mode and power
#                       limits answer like the real tool, which refuses 999 W; else prints nothing
#     no-driver         every call fails like the tool on a rig without the NVIDIA driver

SOURCE_DIR=${KOLV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
GPU_FIXTURES=$SOURCE_DIR/tests/fixtures/gpu
MINER_FIXTURES=$SOURCE_DIR/tests/fixtures/miner
MINER_JOURNAL=$MINER_FIXTURES/journal-gpu-miner-status.txt

fake_nvidia_rig() {
  MINER_BIN=$E2E_DIR/bin/alpha-miner
  fake_rig_tools rig /usr/lib/xorg/Xorg "$MINER_BIN"

  # The compute process of GPU 0, found again by its base name and timed by its age.
  mkdir -p "$(dirname "$MINER_BIN")"
  cp "$(command -v sleep)" "$MINER_BIN"
  "$MINER_BIN" 600 &
  E2E_PIDS+=("$!")
}

fake_rig_tools() {
  local fake=$E2E_DIR/fake-sbin tool
  mkdir -p "$fake"
  fake_nvidia_smi "$fake/nvidia-smi" "$@"
  # The active miner unit is named in a file, so a test can take it away ("none") mid-run.
  [ -e "$E2E_DIR/active-unit" ] || echo alpha-miner >"$E2E_DIR/active-unit"
  cat >"$fake/systemctl" <<EOS
#!/bin/bash
case "\$*" in
  "is-active -- \$(cat '$E2E_DIR/active-unit').service") echo active ;;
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
}

fake_nvidia_smi() {
  local file=$1 kind=$2 apps=:
  case $kind in
    rig)
      shift 2
      [ $# = 0 ] || apps="printf '%s\\n' $(printf '%q ' "$@")"
      cat >"$file" <<EOS
#!/bin/bash
case "\$*" in
  "--query-gpu=name --format=csv,noheader") cat '$GPU_FIXTURES/query-name.txt' ;;
  "--query-gpu=utilization.gpu,temperature.gpu,power.draw,fan.speed --format=csv,noheader,nounits")
    cat '$GPU_FIXTURES/query-stats.txt' ;;
  "--query-gpu=driver_version --format=csv,noheader") cat '$GPU_FIXTURES/query-driver.txt' ;;
  "--query-gpu=pci.bus_id --format=csv,noheader") printf '00000000:01:00.0\n00000000:02:00.0\n' ;;
  "") cat '$GPU_FIXTURES/banner.txt' ;;
  "-i 0 --query-compute-apps=process_name --format=csv,noheader") $apps ;;
  "-i 1 --query-compute-apps=process_name --format=csv,noheader") ;;
  "--query-compute-apps=pid,process_name --format=csv,noheader") ;;
  *) echo "fake nvidia-smi: unexpected arguments: \$*" >&2; exit 9 ;;
esac
EOS
      ;;
    overclock)
      cat >"$file" <<EOS
#!/bin/bash
echo "nvidia-smi \$*" >>'$3'
case "\$*" in
  *"-pl 999"*) echo "Provided power limit 999.00 W is not a valid power limit" >&2; exit 2 ;;
  "-pm 1") echo "Persistence mode is already Enabled for GPU 00000000:01:00.0." ;;
  *"-pl "*) echo "Power limit for GPU 00000000:01:00.0 was set to \${@: -1}.00 W from 220.00 W." ;;
esac
EOS
      ;;
    no-driver)
      printf '#!/bin/sh\necho "NVIDIA-SMI has failed because it could not find the driver" >&2\nexit 9\n' \
        >"$file"
      ;;
    *) fail "fake_nvidia_smi: unknown kind $kind" ;;
  esac
  chmod 755 "$file"
}

# nvidia_rig_hashrates: "GPU value" lines, the hashrate (TH/s) each GPU last logged, read from the
# journal independently of the agent.
nvidia_rig_hashrates() {
  sed -nE 's/.* gpu=([0-9]+):.*hashrate_th_s=([0-9.]+).*/\1 \2/p' "$MINER_JOURNAL" |
    awk '{last[$1]=$2} END {for (g in last) print g, last[g]}' | sort -n
}
