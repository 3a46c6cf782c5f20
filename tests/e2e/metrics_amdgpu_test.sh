#!/usr/bin/env bash
# Metrics from an AMD-only rig: two amdgpu cards of two generations (the captured sysfs samples),
# a miner process holding one card's render node and a GPU miner's journal. In a private mount
# namespace, /sys/class, /dev and /usr/share/misc are each replaced by a copy made of bind mounts
# of their own entries, plus a fake drm class, fake render nodes and the pci.ids sample; the
# machine's own files stay untouched. /proc stays the real one: the miner is a real process.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

AMD_FIXTURES=$SOURCE_DIR/tests/fixtures/amdgpu
metrics='.kind == "text" and .data.type? == "metrics"'

# The copies hold bind mounts of real folders, so they live outside E2E_DIR (which is removed
# recursively at exit), on a tmpfs of this namespace only, unmounted before its folder is removed.
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/kolv-e2e-mounts.XXXXXX")
mount -t tmpfs -o size=1m,mode=755 kolv-e2e "$STAGE"
amd_cleanup() {
  umount -R -l "$STAGE" 2>/dev/null || true
  rmdir "$STAGE" 2>/dev/null || true
  e2e_cleanup
}
trap amd_cleanup EXIT

# build_tree LISTING BASE: the files and links of a fixture listing ("path<TAB>content", "path
# -><TAB>target") under BASE.
build_tree() {
  local path value
  while IFS=$'\t' read -r path value; do
    [[ -z $path || $path == \#* ]] && continue
    if [[ $path == *' ->' ]]; then
      path=${path% ->}
      mkdir -p "$BASE_DIR/$1/$(dirname "$path")"
      ln -sfn "$value" "$BASE_DIR/$1/$path"
    else
      mkdir -p "$BASE_DIR/$1/$(dirname "$path")"
      printf '%b\n' "$value" >"$BASE_DIR/$1/$path"
    fi
  done <"$2"
}

# mirror REAL COPY SKIP: COPY gets every entry of REAL but SKIP, each a bind mount of the real one
# (links copied as links), ready to be mounted over REAL with extra entries added.
mirror() {
  local real=$1 copy=$2 skip=$3 e name
  mkdir -p "$copy"
  for e in "$real"/* "$real"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    name=${e##*/}
    [ "$name" = "$skip" ] && continue
    if [ -L "$e" ]; then
      cp -P "$e" "$copy/$name"
    elif [ -d "$e" ]; then
      mkdir "$copy/$name" && mount --rbind "$e" "$copy/$name"
    else
      : >"$copy/$name" && mount --bind "$e" "$copy/$name"
    fi
  done
}

# --- The fake sysfs: the class links point into the samples' own device folders.
BASE_DIR=$E2E_DIR
build_tree sys "$AMD_FIXTURES/sysfs-rx6800xt.txt"
build_tree sys "$AMD_FIXTURES/sysfs-rx7600-power1-input.txt"
for link in "$E2E_DIR"/sys/class/drm/*; do
  target=$(readlink "$link")
  ln -sfn "$E2E_DIR/sys/${target#../../}" "$link"
done

mirror /sys/class "$STAGE/class" drm
ln -s "$E2E_DIR/sys/class/drm" "$STAGE/class/drm"
mirror /dev "$STAGE/dev" dri
mkdir "$STAGE/dev/dri"
for node in card0 card1 renderD128 renderD129; do : >"$STAGE/dev/dri/$node"; done
mirror /usr/share/misc "$STAGE/misc" pci.ids
cp "$AMD_FIXTURES/pci.ids" "$STAGE/misc/pci.ids"
mount --rbind "$STAGE/class" /sys/class
mount --rbind "$STAGE/dev" /dev
mount --rbind "$STAGE/misc" /usr/share/misc
[ -d /sys/class/hwmon ] || [ ! -d "$STAGE/class/hwmon" ] || fail "the /sys/class copy lost hwmon"

# --- No NVIDIA tool answers; the GPU miner runs as the systemd unit alpha-miner.
fake_rig_tools no-driver

# The miner holds the render node of the RX 6800 XT (bus 0d, the second card in bus order).
mkdir -p "$E2E_DIR/bin"
cp "$(command -v sleep)" "$E2E_DIR/bin/amd-miner"
"$E2E_DIR/bin/amd-miner" 600 9</dev/dri/renderD128 &
E2E_PIDS+=("$!")

want_hashrates=$(sed -nE 's/.* gpu=([0-9]+):.*hashrate_th_s=([0-9.]+).*/\1 \2/p' \
  "$MINER_FIXTURES/journal-gpu-miner-status.txt" |
  awk '{last[$1]=$2} END {printf "[\"%s TH/s\",\"%s TH/s\"]", last[0], last[1]}')
# Names as pci.ids gives them: the RX 7600 by its device line (its subsystem is not listed), the
# RX 6800 XT by its subsystem line.
want_names=$(jq -Rsc 'split("\n") | [(.[] | select(test("^\t7480 "))), (.[] | select(test("^\t\t1da2 e438 ")))]
  | map(sub("^\t+[0-9a-f]{4}( [0-9a-f]{4})?  "; ""))' "$AMD_FIXTURES/pci.ids")
want_driver=$(cat /sys/module/amdgpu/version 2>/dev/null || uname -r)

start_backend
start_agent -token e2e-token -interval 1
report=$(wait_record "$metrics and (.data.payload.gpu | length) > 0" 120 | jq -c .data.payload)
expect_eq "GPU count" "$(jq '.gpu | length' <<<"$report")" 2
expect_eq "GPU names in bus order" "$(jq -c '[.gpu[].name]' <<<"$report")" "$want_names"
expect_eq "GPU hashrates" "$(jq -c '[.gpu[].hashrate]' <<<"$report")" "$want_hashrates"
expect_eq "load, temperature and power" \
  "$(jq -c '[.gpu[] | [.loadPct, .tempC, .powerW]]' <<<"$report")" '[[100,66,98],[99,58,141]]'
expect_eq "only the cooled card has a fan" "$(jq -c '[.gpu[] | has("fanPct")]' <<<"$report")" \
  '[false,true]'
expect_eq "driver and CUDA" "$(jq -c '[.gpu[] | [.driverVersion, .cudaVersion]] | unique' <<<"$report")" \
  "$(jq -cn --arg d "$want_driver" '[[$d, ""]]')"
expect_eq "RX 7600 has no process" "$(jq '.gpu[0] | has("process")' <<<"$report")" false
expect_eq "RX 6800 XT process" "$(jq -r '.gpu[1].process.name' <<<"$report")" "$E2E_DIR/bin/amd-miner"
expect_eq "process age is a whole number" \
  "$(jq '.gpu[1].process.uptimeSec | (type == "number" and . >= 0 and floor == .)' <<<"$report")" true
grep -q 'GPUs collected: count=2' "$AGENT_LOG" || fail "no GPU count line in the agent log"
ok "AMD cards reported with their figures, process and hashrates"

# The development backend's metrics line shows them as it shows NVIDIA cards.
wait_for_line "$BACKEND_LOG" 'GPU1 "Radeon RX 6800 XT Nitro\+" load 99% 58°C 141W fan [0-9.]+% hashrate [0-9.]+ TH/s \(.*/amd-miner\)' 10
ok "backend metrics line shows the AMD cards"

# -print-metrics collects the same report without a backend.
printed=$(cd "$E2E_DIR" && HOME=$(mktemp -d "$E2E_DIR/home.XXXXXX") "$AGENT_BIN" -print-metrics 2>/dev/null) ||
  fail "-print-metrics failed"
expect_eq "-print-metrics GPU names" "$(jq -c '[.gpu[].name]' <<<"$printed")" "$want_names"
ok "-print-metrics shows the AMD cards"

e2e_done
