#!/usr/bin/env bash
# A miner run inside a detached screen session is found and its window read back: the real
# screen, bash and tail, driven through the miner readers of the collect library. screen's
# sockets and the hardcopy directory live on private tmpfs mounts of a private mount namespace,
# so the machine's own sessions and /tmp are neither seen nor touched.
set -euo pipefail

build="${KOLV_BUILD_DIR:?KOLV_BUILD_DIR must name the build folder}"
tests_bin="$build/tests/kolv_collect_tests"
[ -x "$tests_bin" ] || { echo "missing $tests_bin (build kolv_collect_tests)"; exit 1; }
command -v screen >/dev/null || { echo "screen is not installed (scripts/setup-deps.sh)"; exit 1; }

if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

# Held open across the private /tmp below, in case the build folder lives under /tmp.
exec 3<"$tests_bin"
mount -t tmpfs -o mode=1777 tmpfs /tmp
# A private /run: screen's sockets and the agent's hardcopy folder (/run/kolv-agent).
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/screen
chmod 0777 /run/screen

# A fresh HOME keeps root's slow login profile out of every `bash -lc` probe.
export HOME="$(mktemp -d /tmp/home-XXXXXX)"
session=alpha-miner
miner="$HOME/miner.sh"
cat >"$miner" <<'MINER'
for i in $(seq 1 30); do
  echo "04:25:$i INF gpu=0: component=miner status update hashrate_th_s=1.7$i"
done
# Per-GPU lines longer than the window's 80 columns, each figure across the window's edge.
echo "04:26:00 INF gpu=1: component=miner status update t=61C fan=5% hashrate_th_s=1.520 accepted=1234"
echo "04:26:01 INF gpu=0: component=miner status update t=63C fan=8% hashrate_th_s=1.740 accepted=1299"
echo "04:26:02 INF component=miner summary total hashrate_th_s=3.260"
exec sleep 300
MINER
last="04:26:02 INF component=miner summary total hashrate_th_s=3.260"

cleanup() { screen -S "$session" -X quit >/dev/null 2>&1 || true; }
trap cleanup EXIT

screen -dmS "$session" bash "$miner"
for _ in $(seq 1 50); do
  if screen -S "$session" -X hardcopy -h "$HOME/probe.txt" 2>/dev/null &&
    grep -qF "$last" "$HOME/probe.txt" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
rm -f "$HOME/probe.txt"
screen -ls || true

KOLV_LIVE_SCREEN_SESSION="$session" KOLV_LIVE_LAST_LINE="$last" \
  /dev/fd/3 --gtest_filter='MinerLive.*' --gtest_brief=0

# The readers leave no hardcopy behind, and the session is detached again.
leftover=$(find /run/kolv-agent -mindepth 1 | head -1)
if [ -n "$leftover" ]; then
  echo "FAIL: hardcopy left behind: $leftover"
  exit 1
fi
if ! screen -ls | grep -F ".$session" | grep -qF '(Detached)'; then
  echo "FAIL: the session is no longer detached"
  screen -ls || true
  exit 1
fi
echo "PASS: screen-run miner found and its log read"
