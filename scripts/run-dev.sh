#!/usr/bin/env bash
# Builds the agent and the development backend (Release, build/dev), starts the backend on
# 127.0.0.1:4545 in the foreground with its console and its web console on 127.0.0.1:8080, and the
# agent against it in the background with HOME=build/dev/home, so your own ~/.kolv is never
# touched. The agent's log goes to build/dev/agent.log, which the backend follows for the agent's
# hashrate-source and watchdog lines. Ctrl-C (or "quit" at the console) stops both.
#
#   scripts/run-dev.sh [agent options...]     e.g. scripts/run-dev.sh -interval 10
#
# Environment: KOLV_DEV_PORT (default 4545), KOLV_DEV_WEB (the web console's address, default
# 127.0.0.1:8080; a port alone means 127.0.0.1; "off" turns it off), KOLV_DEV_BUILD_DIR (default
# build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup-deps.sh
build=$root/${KOLV_DEV_BUILD_DIR:-build/dev}
port=${KOLV_DEV_PORT:-4545}
web=${KOLV_DEV_WEB:-127.0.0.1:8080}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kolv-agent kolv-devbackend

home=$build/home
agent_log=$build/agent.log
port_file=$build/backend.port
mkdir -p "$home"
rm -f "$port_file"

agent_pid=""
stop_agent() {
  [ -n "$agent_pid" ] || return 0
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  echo "run-dev: agent stopped; its log is $agent_log"
}
trap stop_agent EXIT
trap 'exit 130' INT TERM

# The agent starts once the backend listens, so its registration and first dial succeed.
(
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  cd "$home"
  HOME=$home exec "$build/src/agent/kolv-agent" -ws "ws://127.0.0.1:$port/agent" "$@"
) </dev/null >>"$agent_log" 2>&1 &
agent_pid=$!
echo "run-dev: agent started (pid $agent_pid, HOME=$home); follow its log with: tail -f $agent_log"

web_args=()
if [ "$web" != off ]; then web_args=(-web "$web"); fi
"$build/tools/devbackend/kolv-devbackend" -port "$port" -port-file "$port_file" \
  -agent-log "$agent_log" "${web_args[@]}" || true
