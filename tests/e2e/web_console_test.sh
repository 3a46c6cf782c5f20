#!/usr/bin/env bash
# The development backend's web console in a real browser: Debian's chromium, headless, driven by
# playwright-core (tests/e2e/web, installed by the build from its lock file), against the real
# agent on the fake two-GPU rig of nvidia_rig.sh (in a private mount namespace). The checks are in
# tests/e2e/web/web_console_test.js; the screenshot of the rig page is kept under the build tree.
if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/nvidia_rig.sh"

web_modules=$KOLV_BUILD_DIR/tests/e2e-web/node_modules
[ -d "$web_modules/playwright-core" ] || fail "playwright-core is not installed in $web_modules (built by the kolv_web_test_deps target)"
command -v chromium >/dev/null || fail "chromium is missing (scripts/setup-deps.sh)"
command -v node >/dev/null || fail "node is missing (scripts/setup-deps.sh)"

fake_nvidia_rig
artefacts=$KOLV_BUILD_DIR/tests/e2e-artefacts
mkdir -p "$artefacts"

# The log the backend follows (-agent-log) is written by the browser test the way the agent's
# logger appends its lines (the agent of this test writes its own log through a plain redirection,
# which would write over lines appended beside it).
echo "2026/12/15 09:59:59 INFO: hashrate source: gpu 0 = api old 127.0.0.1:1 (before the start)" \
  >"$E2E_DIR/followed.log"
start_backend -web 0 -web-port-file "$E2E_DIR/web.port" -agent-log "$E2E_DIR/followed.log"
for _ in $(seq 100); do [ -s "$E2E_DIR/web.port" ] && break; sleep 0.05; done
[ -s "$E2E_DIR/web.port" ] || fail "the web console did not start listening"
grep -q "web console: http://127.0.0.1:$(cat "$E2E_DIR/web.port")/" "$BACKEND_LOG" ||
  fail "the backend did not print the web console's address"
start_agent -token e2e-token -interval 1
wait_record '.kind == "text" and .data.type? == "metrics" and (.data.payload.gpu | length) == 2' 60 >/dev/null

NODE_PATH=$web_modules \
  WEB_URL="http://127.0.0.1:$(cat "$E2E_DIR/web.port")/" \
  AGENT_WS="$BACKEND_WS" \
  AGENT_LOG_FILE="$E2E_DIR/followed.log" \
  BACKEND_LOG_FILE="$BACKEND_LOG" \
  GPU_NAMES_FILE="$GPU_FIXTURES/query-name.txt" \
  GPU_STATS_FILE="$GPU_FIXTURES/query-stats.txt" \
  SCREENSHOT="$artefacts/web-console.png" \
  node --experimental-websocket "$(dirname "$0")/web/web_console_test.js" || fail "the browser test failed"

# The web console's own listener: GET and its one WebSocket path only, from its own page only.
web=http://127.0.0.1:$(cat "$E2E_DIR/web.port")
expect_eq "POST refused" "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$web/")" 405
expect_eq "a request body refused" "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -d x "$web/")" 413
expect_eq "unknown path" "$(curl -s -o /dev/null -w '%{http_code}' "$web/etc/passwd")" 404
expect_eq "huge request" "$(curl -s -o /dev/null -w '%{http_code}' -H "X-Big: $(head -c 9000 /dev/zero | tr '\0' a)" "$web/")" 431
upgrade=(-H "Connection: Upgrade" -H "Upgrade: websocket" -H "Sec-WebSocket-Version: 13"
  -H "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==")
expect_eq "another site's page" "$(curl -s -o /dev/null -w '%{http_code}' "${upgrade[@]}" -H "Origin: http://evil.example" "$web/ws")" 403
expect_eq "a name rebound to this address" "$(curl -s -o /dev/null -w '%{http_code}' "${upgrade[@]}" \
  -H "Host: evil.example:80" -H "Origin: http://evil.example:80" "$web/ws")" 403
# More connections than the limit at once: the extra ones are closed, the page still loads after.
held=()
for i in $(seq 0 15); do exec {held[i]}<>/dev/tcp/127.0.0.1/"$(cat "$E2E_DIR/web.port")"; done
expect_eq "a connection past the limit" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$web/")" 000
for fd in "${held[@]}"; do exec {fd}>&-; done
for _ in $(seq 100); do
  [ "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$web/")" = 200 ] && break
  sleep 0.1
done
expect_eq "the page after the held connections closed" "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$web/")" 200
ok "the web endpoint refuses other methods, paths, sizes, origins and connections past its limit"

kill -TERM "$BACKEND_PID"
wait_exit "$BACKEND_PID" 20
expect_eq "backend exit status (sanitizers clean)" "$EXIT_STATUS" 0
e2e_done
