#!/usr/bin/env bash
# Long run: the real agent reports metrics every second while a thousand commands of every kind go
# through the session; its resident memory stays flat after the warm-up, every command is answered
# once, nothing is left behind, and it ends on SIGTERM with status 0 and a clean leak check.
#
# Every reader really runs: the tools this machine lacks (nvidia-smi, sensors, turbostat) and the
# miners' units and journals are faked by scripts bind-mounted over /usr/local/sbin in a private
# mount namespace.
#
# A quarter of the commands more go first, as the warm-up. By default a CI-sized run
# (KOLV_SOAK_TICKS, default 8 ticks, the rest as the commands take); KOLV_SOAK=1 runs 1000 ticks
# (about 17 minutes or more). KOLV_SOAK_COMMANDS sets the command count (default 1000).
# AGENT_BIN=<Release build>/src/agent/kolv-agent measures memory without the sanitizer's own
# overhead; the leak check then does not apply.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
# The sanitizer's quarantine holds freed memory back for a while and its allocation stacks grow
# with every new call path: both would hide or fake a trend in the resident memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:quarantine_size_mb=0:malloc_context_size=5"
# log_threads makes the leak checker name every thread it scans, which shows that it ran at exit.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}log_threads=1"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

CPU_FIXTURES=$SOURCE_DIR/tests/fixtures/cpu

# The 1 MiB limit holds for a Release agent. The sanitizer's allocator moves the resident memory
# by a few MB from sample to sample, up and down, under this load; its limit only catches gross
# growth, and LeakSanitizer at exit catches what is lost.
# gcc links the sanitizer runtime as a shared library, clang into the binary: look for its hooks.
if grep -qa __asan_report_load "$AGENT_BIN"; then sanitized=1 growth_limit_kb=8192; else sanitized=0 growth_limit_kb=1024; fi
ticks=${KOLV_SOAK_TICKS:-8}
[ "${KOLV_SOAK:-}" = 1 ] && ticks=1000
commands=${KOLV_SOAK_COMMANDS:-1000}
warmup_ticks=5
batch=50

# --- A two-GPU rig with a GPU miner and a CPU miner, every tool answering at once.
fake=$E2E_DIR/fake-sbin
mkdir -p "$fake"
fake_nvidia_smi "$fake/nvidia-smi" rig
cat >"$fake/systemctl" <<'EOF'
#!/bin/bash
case "$*" in
  "is-active -- alpha-miner.service" | "is-active -- xmrig.service") echo active ;;
  is-active*) echo inactive; exit 3 ;;
  list-units*) printf 'UNIT LOAD ACTIVE SUB DESCRIPTION\nalpha-miner.service loaded active running Alpha\n' ;;
  *) exit 1 ;;
esac
EOF
cat >"$fake/journalctl" <<EOF
#!/bin/bash
case "\$2" in
  alpha-miner.service) cat '$MINER_FIXTURES/journal-gpu-miner-status.txt' ;;
  xmrig.service) cat '$MINER_FIXTURES/journal-cpu-miner.txt' ;;
  *) echo "-- No entries --" ;;
esac
EOF
printf '#!/bin/sh\ncat %q\n' "$CPU_FIXTURES/sensors-amd-k10temp.txt" >"$fake/sensors"
printf '#!/bin/sh\ncat %q\n' "$CPU_FIXTURES/turbostat-pkgwatt.txt" >"$fake/turbostat"
chmod 755 "$fake"/*
mount --bind "$fake" /usr/local/sbin

# The public-address lookup goes to a closed loopback port instead of the Internet.
export KOLV_EXTERNAL_IP_HOST=127.0.0.1:$(free_port)

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
metrics_count() { count_lines "$BACKEND_RECORD" '"type":"metrics"'; }
results_count() { count_lines "$BACKEND_RECORD" '"type":"command_result"'; }

# wait_metrics N SECS: waits for the N-th metrics report.
wait_metrics() {
  local n=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    [ "$(metrics_count)" -ge "$n" ] && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent ended during the run"
    sleep 0.1
  done
  fail "only $(metrics_count) of $n metrics reports within ${secs}s"
}

# RSS a moment after a report went out, so every sample is taken at the same point of the tick.
rss_after_next_report() {
  local n
  n=$(($(metrics_count) + 1))
  wait_metrics "$n" 60
  sleep 0.3
  rss_kb "$AGENT_PID"
}

# send_batch FIRST COUNT: commands FIRST..FIRST+COUNT-1 in one request, one frame each, cycling
# through a shell line, a program run directly, a miner log read and a name nobody handles.
send_batch() {
  local i
  for ((i = $1; i < $1 + $2; i++)); do
    case $((i % 4)) in
      0) printf '{"type":"command","id":"soak-%d","command":"execute_command","params":{"cmd":"echo soak-%d"}}\n' "$i" "$i" ;;
      1) printf '{"type":"command","id":"soak-%d","command":"execute_command","params":{"cmd":"true"}}\n' "$i" ;;
      2) printf '{"type":"command","id":"soak-%d","command":"get_logs","params":{"processType":"cpu","limit":3}}\n' "$i" ;;
      3) printf '{"type":"command","id":"soak-%d","command":"soak_unknown","params":{}}\n' "$i" ;;
    esac
  done | send_frames
}

# run_commands FIRST COUNT: sends them in batches, each answered before the next goes out.
run_commands() {
  local first=$1 end=$(($1 + $2)) n want i
  for ((n = first; n < end; n += batch)); do
    want=$(($(results_count) + (end - n < batch ? end - n : batch)))
    send_batch "$n" $((end - n < batch ? end - n : batch))
    for ((i = 0; i < 1200; i++)); do
      [ "$(results_count)" -ge "$want" ] && break
      kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent ended during the commands"
      sleep 0.05
    done
    [ "$(results_count)" -ge "$want" ] || fail "commands from soak-$n unanswered after 60 s"
  done
}

start_backend
start_agent -token soak-token -interval 1
started=$(now_ms)

# --- Warm-up: a few ticks and a quarter of the commands fill the allocator's caches and the C
# library's cache of thread stacks (every command runs on a thread of its own, so the most
# commands at once sets how many stacks are kept for reuse).
warmup_commands=$((commands / 4))
wait_metrics "$warmup_ticks" 120
run_commands 0 "$warmup_commands"
rss_warm=$(rss_after_next_report)
fds_warm=$(fd_count "$AGENT_PID")
threads_warm=$(thread_count "$AGENT_PID")

# --- The run: the commands while the ticks go on, in four parts with the RSS after each, then
# ticks alone up to the count.
rss_trace=$rss_warm
for part in 1 2 3 4; do
  run_commands $((warmup_commands + (part - 1) * commands / 4)) $((commands / 4))
  rss_trace+=" $(rss_kb "$AGENT_PID")"
done
wait_metrics "$ticks" $((ticks * 20))
rss_end=$(rss_after_next_report)
rss_peak=$(hwm_kb "$AGENT_PID")
# A command task ends a moment after its answer is out: give the last ones a few seconds.
for _ in $(seq 50); do
  fds_end=$(fd_count "$AGENT_PID")
  threads_end=$(thread_count "$AGENT_PID")
  [ "$fds_end" -le "$fds_warm" ] && [ "$threads_end" -le "$threads_warm" ] && break
  sleep 0.1
done
children_end=$(child_count "$AGENT_PID")
ticks_received=$(metrics_count)
elapsed=$((($(now_ms) - started) / 1000))

# Each command answered exactly once, with the answer its kind calls for.
total=$((warmup_commands + commands / 4 * 4))
verdict=$(jq -rs --argjson total "$total" '
  [.[] | .data? | select(.type? == "command_result")] as $r
  | ($r | group_by(.id) | map(select(length != 1) | .[0].id)) as $dup
  | ($r | map(.id | ltrimstr("soak-") | tonumber) | unique | length) as $ids
  | [$r[] | (.id | ltrimstr("soak-") | tonumber) as $n
      | select(
          if $n % 4 == 0 then (.success != true or .stdout != "soak-\($n)\n")
          elif $n % 4 == 1 then (.success != true or .stdout != "")
          elif $n % 4 == 2 then (.success != true or .processType != "cpu")
          else (.success != false or .stderr != "unknown command type: soak_unknown") end)
      | .id] as $bad
  | if ($dup | length) > 0 then "answered more than once: \($dup[:5])"
    elif $ids != $total then "\($ids) of \($total) commands answered"
    elif ($bad | length) > 0 then "wrong answers: \($bad[:5])"
    else "ok" end' "$BACKEND_RECORD")
expect_eq "command answers" "$verdict" ok
answered=$(results_count)

reports_with_gpus=$(jq -s '[.[] | .data? | select(.type? == "metrics") | select((.payload.gpu | length) == 2)] | length' "$BACKEND_RECORD")
growth=$((rss_end - rss_warm))

echo "FIGURE soak: ticks received $ticks_received (reports with both GPUs $reports_with_gpus), commands answered $answered of $total, ${elapsed}s"
echo "FIGURE soak: RSS after each quarter of the commands (kB): $rss_trace"
echo "FIGURE soak: RSS warm-up ${rss_warm} kB, end ${rss_end} kB, peak ${rss_peak} kB, growth ${growth} kB ($(basename "$(dirname "$(dirname "$(dirname "$AGENT_BIN")")")") build)"
echo "FIGURE soak: descriptors ${fds_warm} -> ${fds_end}, threads ${threads_warm} -> ${threads_end}, children at end ${children_end}"

[ "$reports_with_gpus" -ge 1 ] || fail "no report carried the faked GPUs: the readers did not run"
[ "$growth" -lt "$growth_limit_kb" ] ||
  fail "resident memory grew by ${growth} kB after the warm-up (limit ${growth_limit_kb} kB)"
[ "$fds_end" -le "$fds_warm" ] || fail "descriptors grew from $fds_warm to $fds_end"
[ "$threads_end" -le "$threads_warm" ] || fail "threads grew from $threads_warm to $threads_end"
ok "memory, descriptors and threads flat over $ticks_received ticks and $answered commands"

# --- SIGTERM: status 0, and the leak check ran at exit and found nothing.
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 20
expect_eq "exit status after SIGTERM" "$EXIT_STATUS" 0
if [ "$sanitized" = 1 ]; then
  grep -q 'LeakSanitizer\|Processing thread' "$AGENT_LOG" || fail "the leak check did not run at exit"
  expect_eq "leak reports" "$(count_lines "$AGENT_LOG" 'ERROR: (LeakSanitizer|AddressSanitizer)')" 0
  ok "leak check ran at exit and found nothing"
fi

e2e_done
