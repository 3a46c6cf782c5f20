# Helpers for the end-to-end tests: the real kolv-agent against the development backend on
# 127.0.0.1. Source it from a test script; every wait is bounded, and everything started here is
# stopped when the script exits.
#
#   start_backend [backend args]     sets BACKEND_PID, BACKEND_PORT, BACKEND_URL, BACKEND_WS,
#                                    BACKEND_RECORD (JSON lines), BACKEND_LOG
#   start_agent [agent args]         fresh HOME; sets AGENT_PID, AGENT_HOME, AGENT_LOG
#   wait_for_line FILE ERE [SECS]    waits for a line matching the extended regex
#   wait_record JQ_COND [SECS]       waits for a record matching a jq condition, prints it
#   send_frame TEXT / send_frames / send_binary TEXT / drop_connection / close_connection CODE
#   send_command NAME PARAMS_JSON    prints the command id
#   wait_result ID [SECS]            prints the command_result for ID
#   fd_count / thread_count / child_count PID
#   wait_exit PID [SECS]             sets EXIT_STATUS (fails when still running); not in $(...),
#                                    since only this shell can collect its children

set -euo pipefail

KOLV_BUILD_DIR=${KOLV_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/test}
AGENT_BIN=${AGENT_BIN:-$KOLV_BUILD_DIR/src/agent/kolv-agent}
BACKEND_BIN=${BACKEND_BIN:-$KOLV_BUILD_DIR/tools/devbackend/kolv-devbackend}
E2E_MACHINE=${E2E_MACHINE:-e2e-rig}

for bin in "$AGENT_BIN" "$BACKEND_BIN"; do
  if [ ! -x "$bin" ]; then
    echo "FAIL: $bin is not built" >&2
    exit 1
  fi
done
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup-deps.sh)" >&2; exit 1; }
done

# A sanitizer report in the agent or the backend makes it exit non-zero, which the tests see.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The agent must not pick up the caller's settings.
unset QUON_AGENT_WS QUON_AGENT_TOKEN QUON_AGENT_MACHINE QUON_AGENT_INTERVAL KOLV_METRICS_LISTEN
# Miner APIs are read only where a test asks for them (KOLV_MINER_API=on): tests run side by side
# on one machine, and one test's fake miners must not turn up in another's reports.
export KOLV_MINER_API=off

E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kolv-e2e.XXXXXX")
E2E_PIDS=()
E2E_AGENTS=0
E2E_FAILED=1

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null && [ "$(proc_state "$pid")" != Z ] || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$E2E_FAILED" = 1 ]; then
    local f
    for f in "$E2E_DIR"/*.log; do
      [ -e "$f" ] || continue
      echo "----- $(basename "$f") (last 40 lines)" >&2
      tail -n 40 "$f" >&2
    done
  fi
  if [ "${KOLV_E2E_KEEP:-}" = 1 ]; then echo "kept $E2E_DIR" >&2; else rm -rf "$E2E_DIR"; fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ok() { echo "ok: $*"; }

# Tokens the agents of this test were given (-token) or used (heartbeats, registrations); none may
# appear in full in any agent or backend log.
E2E_TOKENS=()

# check_no_token_in_logs: fails when an agent or backend log line holds a whole token. The
# built-in placeholder is not a secret and is left out.
check_no_token_in_logs() {
  local tokens=("${E2E_TOKENS[@]}") t f
  if [ -s "${BACKEND_RECORD:-}" ]; then
    mapfile -t -O "${#tokens[@]}" tokens < <(jq -r '(select(.kind == "register") | .token // empty),
      (select(.kind == "text") | .data.auth?.token? // empty | strings)' "$BACKEND_RECORD" |
      sort -u)
  fi
  for t in "${tokens[@]}"; do
    [ -n "$t" ] && [ "$t" != anon-auth ] || continue
    for f in "$E2E_DIR"/agent.*.log "$E2E_DIR"/backend*.log; do
      [ -e "$f" ] || continue
      # The report names the line, not the token, so the test's own output stays clean too.
      if grep -qF -- "$t" "$f"; then
        fail "$(basename "$f") line $(grep -nF -- "$t" "$f" | head -n 1 | cut -d: -f1) shows a whole token"
      fi
    done
  done
}

# Call at the end of a test script.
e2e_done() {
  check_no_token_in_logs
  E2E_FAILED=0
  echo "PASS: $(basename "$0")"
}

# Fails unless two values are equal: expect_eq WHAT ACTUAL EXPECTED
expect_eq() {
  [ "$2" == "$3" ] || fail "$1: got $(printf %q "$2"), want $(printf %q "$3")"
}

proc_state() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true; }

start_backend() {
  local port_file=$E2E_DIR/backend.port
  BACKEND_RECORD=$E2E_DIR/record.jsonl
  BACKEND_LOG=$E2E_DIR/backend.log
  rm -f "$port_file"
  "$BACKEND_BIN" -port 0 -port-file "$port_file" -record "$BACKEND_RECORD" -no-console "$@" \
    </dev/null >>"$BACKEND_LOG" 2>&1 &
  BACKEND_PID=$!
  E2E_PIDS+=("$BACKEND_PID")
  for _ in $(seq 200); do
    [ -s "$port_file" ] && break
    kill -0 "$BACKEND_PID" 2>/dev/null || fail "the backend exited at start"
    sleep 0.05
  done
  [ -s "$port_file" ] || fail "the backend did not start listening within 10 s"
  BACKEND_PORT=$(cat "$port_file")
  BACKEND_URL=http://127.0.0.1:$BACKEND_PORT
  BACKEND_WS=ws://127.0.0.1:$BACKEND_PORT/agent
}

# A port on 127.0.0.1 that nothing listens on (refuses connections).
free_port() {
  local port_file=$E2E_DIR/free.port pid
  rm -f "$port_file"
  "$BACKEND_BIN" -port 0 -port-file "$port_file" -no-console </dev/null >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -s "$port_file" ] || fail "could not find a free port"
  cat "$port_file"
}

# start_agent [args...]: runs kolv-agent with a fresh HOME (also its working directory) against
# the backend (-ws BACKEND_WS and -machine E2E_MACHINE unless given). Metrics are set far apart
# unless -interval is given, so only the session is exercised. AGENT_HOME may be set beforehand
# to reuse a home folder.
start_agent() {
  local args=("$@") have_ws=0 have_machine=0 have_interval=0 a prev=""
  for a in "${args[@]}"; do
    if [ "$prev" = -token ] || [ "$prev" = --token ]; then E2E_TOKENS+=("$a"); fi
    prev=$a
    case $a in
      -token=* | --token=*) E2E_TOKENS+=("${a#*=}") ;;
      -ws | -ws=*) have_ws=1 ;;
      -machine | -machine=*) have_machine=1 ;;
      -interval | -interval=*) have_interval=1 ;;
    esac
  done
  [ $have_interval = 1 ] || args=(-interval 3600 "${args[@]}")
  [ $have_machine = 1 ] || args=(-machine "$E2E_MACHINE" "${args[@]}")
  [ $have_ws = 1 ] || args=(-ws "$BACKEND_WS" "${args[@]}")
  E2E_AGENTS=$((E2E_AGENTS + 1))
  if [ -z "${AGENT_HOME:-}" ]; then AGENT_HOME=$(mktemp -d "$E2E_DIR/home.XXXXXX"); fi
  AGENT_LOG=$E2E_DIR/agent.$E2E_AGENTS.log
  (cd "$AGENT_HOME" && HOME=$AGENT_HOME exec "$AGENT_BIN" "${args[@]}") </dev/null >"$AGENT_LOG" 2>&1 &
  AGENT_PID=$!
  E2E_PIDS+=("$AGENT_PID")
}

# wait_for_line FILE ERE [SECS]: succeeds once FILE has a line matching ERE.
wait_for_line() {
  local file=$1 pattern=$2 secs=${3:-10} i
  for ((i = 0; i < secs * 20; i++)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line matching /$pattern/ in $(basename "$file") within ${secs}s"
}

# count_lines FILE ERE: the number of lines matching ERE.
count_lines() { grep -Ec -- "$2" "$1" 2>/dev/null || true; }

# records JQ_COND: the recorded entries matching a jq condition, one compact JSON per line. A jq
# run reads the whole record, so the waits below ask every 100 ms, not every 50 like the log waits.
records() { jq -c "select($1)" "$BACKEND_RECORD"; }

# wait_record JQ_COND [SECS]: waits for a record matching the condition and prints the first one.
wait_record() {
  local cond=$1 secs=${2:-10} i found
  for ((i = 0; i < secs * 10; i++)); do
    found=$(records "$cond" | head -n 1)
    if [ -n "$found" ]; then
      printf '%s\n' "$found"
      return 0
    fi
    sleep 0.1
  done
  fail "no record matching ($cond) within ${secs}s"
}

# wait_record_count JQ_COND N [SECS]: waits until at least N records match.
wait_record_count() {
  local cond=$1 n=$2 secs=${3:-10} i
  for ((i = 0; i < secs * 10; i++)); do
    [ "$(records "$cond" | wc -l)" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "fewer than $n records matching ($cond) within ${secs}s (got $(records "$cond" | wc -l))"
}

# wait_heartbeat [N] [SECS]: waits for the N-th heartbeat (default 1) and prints it.
wait_heartbeat() {
  local n=${1:-1} secs=${2:-10}
  wait_record_count '.kind == "text" and .data.type? == "heartbeat"' "$n" "$secs"
  records '.kind == "text" and .data.type? == "heartbeat"' | sed -n "${n}p"
}

control() {
  local path=$1
  shift
  curl -fsS --max-time 10 -X POST "$@" "$BACKEND_URL/control/$path" >/dev/null ||
    fail "control request $path failed"
}

# send_frame TEXT: one text frame to the agent (the newest connection).
send_frame() { printf '%s' "$1" | control send --data-binary @-; }
# send_frames: one text frame per line of standard input, all queued at once.
send_frames() { control 'send?split=lines' --data-binary @-; }
# send_binary TEXT: one binary frame.
send_binary() { printf '%s' "$1" | control binary --data-binary @-; }
# drop_connection: closes the TCP connection without a closing handshake.
drop_connection() { control drop; }
# close_connection CODE: a close frame with that status.
close_connection() { control "close?code=${1:-1000}"; }

# send_command NAME PARAMS_JSON: sends a command with a fresh id and prints the id.
send_command() {
  local counter=$E2E_DIR/next-id n
  n=$(($(cat "$counter" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$counter"
  local id="e2e-$n"
  send_frame "$(jq -cn --arg id "$id" --arg name "$1" --argjson params "$2" \
    '{type: "command", id: $id, command: $name, params: $params}')"
  printf '%s\n' "$id"
}

# wait_result ID [SECS]: prints the data of the command_result for ID.
wait_result() {
  wait_record ".data.type? == \"command_result\" and .data.id? == \"$1\"" "${2:-10}" | jq -c .data
}

fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Sockets only: unlike fd_count, not moved by the pipes of a report tick's tools while they run.
socket_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l; }
thread_count() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Children of PID, zombies included.
child_count() {
  local n=0 stat
  for stat in /proc/[0-9]*/stat; do
    # Field 4 is the parent id; the command name in field 2 may hold blanks, so cut after ")".
    [ "$(sed -e 's/.*) //' "$stat" 2>/dev/null | awk '{print $2}')" = "$1" ] && n=$((n + 1))
  done
  echo "$n"
}

# wait_exit PID [SECS]: waits for a child started here to end and sets EXIT_STATUS.
wait_exit() {
  local pid=$1 secs=${2:-5} i
  EXIT_STATUS=0
  for ((i = 0; i < secs * 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null || [ "$(proc_state "$pid")" = Z ]; then
      wait "$pid" || EXIT_STATUS=$?
      return 0
    fi
    sleep 0.01
  done
  fail "process $pid still running after ${secs}s"
}

# now_ms: a monotonic-enough wall clock in milliseconds for reporting elapsed times.
now_ms() { date +%s%3N; }
