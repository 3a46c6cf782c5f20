#!/usr/bin/env bash
# The report is the same whichever way the agent runs its scripts: each in a login shell of its own
# (KOLV_LOGIN_SHELL_PER_SCRIPT=1, the former way) or as `bash -c` under the login environment read
# once, one run per script text in a tick, lasting facts kept between ticks. Compared field by
# field, figures that change by themselves between two reports aside, on the two-GPU rig with its
# miner journal (Ubuntu, then HiveOS), for -print-metrics and for the third tick of a running
# agent. Then a login profile that prints text and one that sleeps 2 s: every figure is still
# there. Last, a rig without lm-sensors, dmidecode and the NVIDIA driver. In a private mount namespace: the fake tools, /etc/os-release and /etc/profile.d are bind
# mounts, the machine's own files stay untouched.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

metrics='.kind == "text" and .data.type? == "metrics"'
# Figures that move between two reports by themselves: load, temperature, power, the busiest
# process, ages, memory and disk use.
steady='del(.cpu.loadPct, .cpu.tempC, .cpu.powerW, .cpu.topProcess, .net.uptime,
  .systemInfo.ram.used, .systemInfo.ssd.used, .systemInfo.ssd.free)
  | .gpu |= map(if .process then .process |= del(.uptimeSec) else . end)
  | .services |= map(del(.uptime))'
# What a busy machine can cost a report (a script past its deadline): the next one is taken. The
# GPU process's age is left aside with the other moving figures (a 1-second lookup that a loaded
# machine can miss), its name is not.
whole='(.gpu | length) == 2 and all(.gpu[]; .hashrate != "") and .gpu[0].process.name != null
  and .cpu.loadPct != null'

export KOLV_EXTERNAL_IP_HOST=127.0.0.1:9
PRINT_HOME=$(mktemp -d "$E2E_DIR/home.XXXXXX")

# print_report [env...]: one -print-metrics payload, steady figures only, keys sorted; up to five
# tries for a whole report.
print_report() {
  local out
  for _ in 1 2 3 4 5; do
    out=$(cd "$PRINT_HOME" && env HOME="$PRINT_HOME" "$@" "$AGENT_BIN" -print-metrics \
      2>>"$E2E_DIR/print.log") || fail "-print-metrics failed"
    if [ "$(jq "$whole" <<<"$out")" = true ]; then
      jq -S "$steady" <<<"$out"
      return 0
    fi
  done
  fail "no whole report in five tries: $(jq -c . <<<"$out")"
}

# expect_same_report WHAT OLD NEW
expect_same_report() {
  if [ "$2" != "$3" ]; then
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    fail "$1: the reports differ"
  fi
}

fake_nvidia_rig

# --- Ubuntu rig: one report each way, then the third tick of a running agent (kept facts).
old=$(print_report KOLV_LOGIN_SHELL_PER_SCRIPT=1)
new=$(print_report)
expect_same_report "Ubuntu rig, -print-metrics" "$old" "$new"
[ "$(jq -r '.gpu | length' <<<"$new")" = 2 ] || fail "the rig's GPUs are missing"
ok "Ubuntu rig: the same report both ways"

start_backend
start_agent -token e2e-token -interval 1
third=""
for _ in $(seq 1200); do
  third=$(records "$metrics" | tail -n +3 | jq -c ".data.payload | select($whole)" | head -n 1)
  [ -n "$third" ] && break
  sleep 0.1
done
[ -n "$third" ] || fail "no whole report from the third tick on within 120 s"
third=$(jq -S "$steady" <<<"$third")
expect_same_report "Ubuntu rig, a later tick with kept facts" "$old" "$third"
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
ok "a later tick of the running agent reports the same"

# --- HiveOS: the release file names hive (the HiveOS test and HiveOS's own top path).
printf 'NAME="Hive OS"\nID=hiveos\n' >"$E2E_DIR/os-release"
mount --bind "$E2E_DIR/os-release" /etc/os-release
old=$(print_report KOLV_LOGIN_SHELL_PER_SCRIPT=1)
new=$(print_report)
expect_same_report "HiveOS rig" "$old" "$new"
umount /etc/os-release
ok "HiveOS rig: the same report both ways"

# --- Login profiles that print text, or take 2 s: every figure stays, and stays the same.
reference=$(print_report KOLV_LOGIN_SHELL_PER_SCRIPT=1)
profiled=$E2E_DIR/profile.d
mkdir -p "$profiled"
cp -a /etc/profile.d/. "$profiled/" 2>/dev/null || true
mount --bind "$profiled" /etc/profile.d
printf 'echo "Welcome to the rig: NAME=value"\necho "motd to stderr" >&2\n' >"$profiled/zz-banner.sh"
new=$(print_report)
expect_same_report "profile that prints text" "$reference" "$new"
ok "a profile that prints text changes no figure"

rm "$profiled/zz-banner.sh"
printf 'sleep 2\nexport KOLV_E2E_SLOW_PROFILE=1\n' >"$profiled/zz-slow.sh"
started=$(now_ms)
new=$(print_report)
expect_same_report "profile that sleeps 2 s" "$reference" "$new"
grep -q 'WARNING: the login environment could not be read' "$E2E_DIR/print.log" &&
  fail "the login environment was not read: $(grep 'login environment' "$E2E_DIR/print.log")"
ok "a profile that sleeps 2 s changes no figure ($(($(now_ms) - started)) ms)"
rm "$profiled/zz-slow.sh"

# --- A rig without lm-sensors, dmidecode or the NVIDIA driver: the login PATH is a folder with
# every program of the usual folders but those three. A script built on a missing tool is asked
# once, and its answer stands while the tool stays missing: the running agent's later ticks report
# what the former way reports, and the temperature script's grep (a wrapper that counts its calls)
# ran in the first tick only (twice at most: a first run that a loaded machine cuts at its deadline
# is asked again; none where the CPU's hwmon files give the temperature).
bare=$E2E_DIR/bare-bin
mkdir -p "$bare"
for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  for program in "$dir"/*; do
    name=${program##*/}
    case $name in sensors | dmidecode | nvidia-smi) continue ;; esac
    [ -e "$bare/$name" ] || ln -s "$program" "$bare/$name"
  done
done
real_grep=$(readlink -f "$bare/grep")
rm "$bare/grep"
cat >"$bare/grep" <<EOS
#!/bin/bash
case "\$*" in *Tctl:*) echo ran >>'$E2E_DIR/tctl-greps' ;; esac
exec '$real_grep' "\$@"
EOS
chmod 755 "$bare/grep"
printf 'export PATH=%q\n' "$bare" >"$profiled/zz-bare-path.sh"
whole='.cpu.loadPct != null and (.gpu | length) == 0'
# Whether the CPU's temperature is there (its figure moves by itself; without sensors it comes from
# files, so a loaded machine cannot take it away).
presence='.cpu.tempC != null'
bare_report() { jq -c "[$presence]" <<<"$1"; }
old_full=$(cd "$PRINT_HOME" && env HOME="$PRINT_HOME" KOLV_LOGIN_SHELL_PER_SCRIPT=1 \
  "$AGENT_BIN" -print-metrics 2>>"$E2E_DIR/print.log") || fail "-print-metrics failed"
old=$(print_report KOLV_LOGIN_SHELL_PER_SCRIPT=1)
[ "$(jq -r '.systemInfo.motherboard.model // "" | length' <<<"$old")" = 0 ] ||
  fail "the board was read without dmidecode: $old"
: >"$E2E_DIR/tctl-greps"
earlier=$(records "$metrics" | wc -l)
start_agent -token e2e-token -interval 1
later=""
for _ in $(seq 1200); do
  later=$(records "$metrics" | tail -n +$((earlier + 5)) | jq -c ".data.payload | select($whole)" |
    head -n 1)
  [ -n "$later" ] && break
  sleep 0.1
done
[ -n "$later" ] || fail "no whole report from the fifth tick on within 120 s"
kill -TERM "$AGENT_PID"
wait_exit "$AGENT_PID" 10
expect_same_report "rig without sensors, dmidecode and nvidia-smi" "$old" \
  "$(jq -S "$steady" <<<"$later")"
expect_same_report "temperature there or not" "$(bare_report "$old_full")" \
  "$(bare_report "$later")"
ticks=$(($(records "$metrics" | wc -l) - earlier))
greps=$(wc -l <"$E2E_DIR/tctl-greps")
if [ "$ticks" -lt 5 ] || [ "$greps" -gt 2 ]; then
  fail "the sensors script ran $greps times in $ticks ticks with sensors missing"
fi
ok "a rig without the tools: same report, and a missing tool's script is not run again"
umount /etc/profile.d

e2e_done
