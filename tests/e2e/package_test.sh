#!/usr/bin/env bash
# The Debian package as CPack builds it from this build folder: it installs the agent as
# /usr/bin/kolv-agent-bin and the kolv-agent unit, with sound control data. Unpacked into a
# temporary root with dpkg -x; nothing is installed on the machine.
set -euo pipefail
: "${KOLV_BUILD_DIR:?}" "${KOLV_SOURCE_DIR:?}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$KOLV_BUILD_DIR/src/agent/kolv-agent" ] || fail "kolv-agent is not built"
(cd "$KOLV_BUILD_DIR" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$work"/out/kolv-agent_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, got: ${debs[*]:-none}"
deb=${debs[0]}

# Control fields.
version=$(sed -n 's/^KOLV_VERSION:STRING=v\{0,1\}//p' "$KOLV_BUILD_DIR/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Package)" = kolv-agent ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version) != $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in bash systemd libcurl; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# Contents, owners and modes as dpkg lists them.
listing=$(dpkg -c "$deb")
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/kolv-agent-bin$' <<<"$listing" ||
  fail "binary entry: $listing"
grep -Eq '^-rw-r--r-- root/root .* \./usr/lib/systemd/system/kolv-agent\.service$' <<<"$listing" ||
  fail "unit entry: $listing"
files=$(grep -Ec '^-' <<<"$listing")
[ "$files" -eq 2 ] || fail "expected exactly two files: $listing"

# Unpacked into a temporary root.
root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/kolv-agent-bin"
[ -x "$bin" ] || fail "binary not executable"
[ "$(head -c 4 "$bin" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || fail "binary is not ELF"
unit="$root/usr/lib/systemd/system/kolv-agent.service"
cmp -s "$unit" "$KOLV_SOURCE_DIR/packaging/kolv-agent.service" || fail "unit differs from packaging/"
for line in ExecStart=/usr/bin/kolv-agent-bin User=root Restart=on-failure \
  After=network-online.target Wants=network-online.target WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done

# Maintainer scripts: present, executable and valid sh.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

echo "ok: $(basename "$deb") installs kolv-agent-bin and kolv-agent.service"
