#!/usr/bin/env bash
# The agent registers over https and connects over wss to the same host and port. A backend whose
# certificate chains to a CA in the system trust store is accepted; a self-signed certificate and
# a certificate for another host name are refused on both paths. The CA and certificates are made
# here with the openssl CLI; the trust store holding the test CA is a folder bind-mounted over
# /etc/ssl/certs (where OpenSSL's default paths and libcurl's CA bundle live) in a private mount
# namespace, so the machine's own trust store is never touched.
set -euo pipefail

if [ "${KOLV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || fail "openssl is missing (scripts/setup-deps.sh)"

pki=$E2E_DIR/pki
mkdir -p "$pki"
ossl() { openssl "$@" 2>>"$pki/openssl.log" || fail "openssl $1 failed: $(tail -n 3 "$pki/openssl.log")"; }

ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=kolv test CA" -keyout "$pki/ca.key" -out "$pki/ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# issue NAME SUBJECT_ALT_NAMES: a server certificate signed by the test CA.
issue() {
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$pki/$1.key" -out "$pki/$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    >"$pki/$1.ext"
  ossl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/$1.ext" -out "$pki/$1.crt"
}
issue trusted "IP:127.0.0.1,DNS:localhost"
issue wrong-name "DNS:wrong.example"
# Right name, but no CA the agent knows vouches for it.
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$pki/self-signed.key" -out "$pki/self-signed.crt"

# The trust store of this namespace: the test CA alone, as a bundle and as a hashed link.
store=$E2E_DIR/certs
mkdir -p "$store"
cp "$pki/ca.crt" "$store/kolv-test-ca.pem"
cp "$pki/ca.crt" "$store/ca-certificates.crt"
ln -s kolv-test-ca.pem "$store/$(openssl x509 -hash -noout -in "$pki/ca.crt").0"
mount --bind "$store" /etc/ssl/certs

# tls_agent NAME: a backend serving NAME's certificate and an agent with no token (so it
# registers) against wss on the backend's port; sets WSS.
tls_agent() {
  start_backend -tls-cert "$pki/$1.crt" -tls-key "$pki/$1.key"
  WSS=wss://127.0.0.1:$BACKEND_PORT/agent
  AGENT_HOME='' start_agent -ws "$WSS"
}

stop_agent() {
  kill -TERM "$AGENT_PID"
  wait_exit "$AGENT_PID"
  expect_eq "exit status" "$EXIT_STATUS" 0
  kill -TERM "$BACKEND_PID"
  wait "$BACKEND_PID" 2>/dev/null || true
}

# Trusted: registration over https and the session over wss both succeed.
started=$(now_ms)
tls_agent trusted
reg=$(wait_record '.kind == "register"' 15)
expect_eq "registration status" "$(jq .status <<<"$reg")" 200
hb=$(wait_heartbeat 1 15)
expect_eq "heartbeat token is the issued one" "$(jq -r .data.auth.token <<<"$hb")" \
  "$(jq -r .token <<<"$reg")"
wait_for_line "$AGENT_LOG" "✓ Registered and saved config for $E2E_MACHINE\$"
wait_for_line "$AGENT_LOG" "connecting to $WSS \.\.\.\$"
echo "FIGURE fault_tls trusted CA: registered and connected in $(($(now_ms) - started)) ms"
# The control routes are served over https too.
curl -fsS --max-time 10 --cacert "$pki/ca.crt" -X POST --data-binary \
  '{"type":"command","id":"tls-1","command":"execute_command","params":{"cmd":"echo over tls"}}' \
  "https://127.0.0.1:$BACKEND_PORT/control/send" >/dev/null || fail "control request over https failed"
expect_eq "command over wss" "$(wait_result tls-1 | jq -r .stdout)" "over tls"
stop_agent
ok "certificate from a trusted CA: https registration and wss session accepted"

# Refused: neither the registration nor the session gets through.
for cert in self-signed wrong-name; do
  connects=$(records '.kind == "connect"' | wc -l)
  registrations=$(records '.kind == "register"' | wc -l)
  started=$(now_ms)
  tls_agent "$cert"
  wait_for_line "$AGENT_LOG" "WARNING: Registration failed: " 15
  wait_for_line "$AGENT_LOG" "dial error: tls handshake: .*certificate verify failed.*; retrying in 1s\$" 15
  echo "FIGURE fault_tls $cert: refused in $(($(now_ms) - started)) ms" \
    "($(grep -m1 -o 'dial error: .*;' "$AGENT_LOG"))"
  wait_for_line "$BACKEND_LOG" "tls handshake with 127\.0\.0\.1:[0-9]+ failed: "
  expect_eq "$cert: sessions" "$(records '.kind == "connect"' | wc -l)" "$connects"
  expect_eq "$cert: registrations" "$(records '.kind == "register"' | wc -l)" "$registrations"
  stop_agent
  ok "$cert certificate: https registration and wss session refused"
done

e2e_done
