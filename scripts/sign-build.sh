#!/usr/bin/env bash
# Signs an agent build for rigs that trust update keys: writes FILE.sig beside FILE.
#
#   scripts/sign-build.sh KEY FILE
#
# KEY is the Ed25519 private key in PEM (keep it offline, away from the backend); FILE is the build,
# named as the file server serves it: kolv-agent or kolv-agent-hive. The signature covers a short
# manifest, so it holds only for this build under this name:
#
#   kolv-agent signed build v1
#   name <FILE's base name>
#   sha256 <FILE's SHA-256 in lower-case hex>
#
# FILE.sig is the base64 of the raw 64-byte Ed25519 signature, on one line. Upload it beside FILE.
# A key pair is made with
#   openssl genpkey -algorithm ed25519 -out update-key.pem
#   openssl pkey -in update-key.pem -pubout -out update-key.pub.pem   # for the rigs
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 KEY FILE" >&2
  exit 2
fi
key=$1
file=$2
name=$(basename -- "$file")
case $name in
  kolv-agent | kolv-agent-hive) ;;
  *)
    echo "$0: $file: the build must be named kolv-agent or kolv-agent-hive (rigs verify that name)" >&2
    exit 1
    ;;
esac
[ -f "$file" ] || { echo "$0: $file: no such file" >&2; exit 1; }
if ! openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key'; then
  echo "$0: $key is not an Ed25519 private key in PEM" >&2
  exit 1
fi

sha=$(sha256sum -- "$file")
sha=${sha%% *}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
printf 'kolv-agent signed build v1\nname %s\nsha256 %s\n' "$name" "$sha" >"$work/manifest"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/manifest" -out "$work/sig"
[ "$(stat -c %s "$work/sig")" = 64 ] || { echo "$0: openssl did not make an Ed25519 signature" >&2; exit 1; }
openssl base64 -A -in "$work/sig" >"$work/sig.b64"
echo >>"$work/sig.b64"
mv -f -- "$work/sig.b64" "$file.sig"
echo "signed $name (sha256 $sha): $file.sig"
