#!/usr/bin/env bash
# The Debian package as CPack builds it from this build folder: it installs the agent as
# /usr/bin/kolv-agent-bin (stripped, with /usr/bin/kolv-agent linked to it), the kolv-agent unit, a
# root-only settings conffile and the documentation, with control data a Debian packager signs off
# (lintian without errors), the same bytes from a second cpack run. Unpacked into a temporary root
# with dpkg -x (the unit is verified against that root, never the machine's own /usr/bin); the
# maintainer scripts run in a private mount namespace over empty /run, /var/log,
# /etc/systemd/system and /usr/local/lib with recording fakes of systemctl, deb-systemd-invoke and
# deb-systemd-helper. Nothing is installed on the machine. (tests/e2e/systemd_container_test.sh
# installs it under a real systemd.)
set -euo pipefail
: "${KOLV_BUILD_DIR:?}" "${KOLV_SOURCE_DIR:?}"
if [ -z "${KOLV_IN_NAMESPACE:-}" ]; then
  exec env KOLV_IN_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() {
  [ "$2" == "$3" ] || fail "$1: got $(printf %q "$2"), want $(printf %q "$3")"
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
# One paragraph under the summary: no CMake list separators, lines under 80 columns.
description=$(dpkg-deb -f "$deb" Description)
if grep -q '^ *;' <<<"$description"; then fail "Description lines start with ';': $description"; fi
long=$(awk 'length($0) >= 80' <<<"$description")
[ -z "$long" ] || fail "Description lines of 80 columns or more: $long"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "Description has no long text: $description"
# Names in a relation field, without versions.
relation_names() { dpkg-deb -f "$deb" "$1" | tr ',|' '\n\n' | sed -e 's/(.*//' -e 's/ //g' | grep .; }
depends=$(relation_names Depends)
for dep in systemd procps iproute2 ca-certificates libcurl4 libsystemd0; do
  grep -qx "$dep" <<<"$depends" || fail "Depends lacks $dep: $(tr '\n' ' ' <<<"$depends")"
done
# Essential packages are never named; at (mail server, cron) is only suggested.
for rel in Depends Recommends; do
  for dep in bash coreutils util-linux init-system-helpers at; do
    if relation_names "$rel" | grep -qx "$dep"; then fail "$rel names $dep"; fi
  done
done
relation_names Suggests | grep -qx at || fail "Suggests lacks at"

# Contents, owners and modes as dpkg lists them.
listing=$(dpkg -c "$deb")
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/kolv-agent-bin$' <<<"$listing" ||
  fail "binary entry: $listing"
# The name the README gives rig owners.
grep -Eq '^lrwxrwxrwx root/root .* \./usr/bin/kolv-agent -> kolv-agent-bin$' <<<"$listing" ||
  fail "no kolv-agent link to kolv-agent-bin: $listing"
grep -Eq '^-rw-r--r-- root/root .* \./usr/share/lintian/overrides/kolv-agent$' <<<"$listing" ||
  fail "no lintian overrides: $listing"
grep -Eq '^-rw-r--r-- root/root .* \./usr/lib/systemd/system/kolv-agent\.service$' <<<"$listing" ||
  fail "unit entry: $listing"
grep -Eq '^-rw------- root/root .* \./etc/default/kolv-agent$' <<<"$listing" ||
  fail "settings file entry (root-only): $listing"
for doc in copyright changelog.gz README.md.gz; do
  grep -Eq "^-rw-r--r-- root/root .* \./usr/share/doc/kolv-agent/$doc\$" <<<"$listing" ||
    fail "no /usr/share/doc/kolv-agent/$doc: $listing"
done
files=$(grep -Ec '^-' <<<"$listing")
[ "$files" -eq 7 ] || fail "expected exactly seven files: $listing"

# Unpacked into a temporary root.
root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin/kolv-agent-bin"
[ -x "$bin" ] || fail "binary not executable"
[ "$(head -c 4 "$bin" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || fail "binary is not ELF"
if readelf -S "$bin" | grep -q '\.symtab'; then fail "binary is not stripped"; fi
[ "$(stat -c %s "$bin")" -lt "$(stat -c %s "$KOLV_BUILD_DIR/src/agent/kolv-agent")" ] ||
  fail "the packaged binary is no smaller than the built one"
zcat "$root/usr/share/doc/kolv-agent/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "changelog version: $(head -n 1 "$work/changelog")"
cmp -s <(zcat "$root/usr/share/doc/kolv-agent/README.md.gz") "$KOLV_SOURCE_DIR/README.md" ||
  fail "README.md.gz is not the README"
unit="$root/usr/lib/systemd/system/kolv-agent.service"
cmp -s "$unit" "$KOLV_SOURCE_DIR/packaging/kolv-agent.service" || fail "unit differs from packaging/"
for line in ExecStart=/usr/bin/kolv-agent-bin User=root Restart=always Type=notify \
  NotifyAccess=main KillMode=process StartLimitIntervalSec=0 WatchdogSec=60s TimeoutStopSec=15s \
  After=network-online.target Wants=network-online.target WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# The documentation the unit points at is in the package.
doc=$(sed -n 's|^Documentation=file://||p' "$unit")
[ -n "$doc" ] && [ -f "$root$doc" ] || fail "Documentation= names a file the package lacks: $doc"
# Checked against the unpacked package, not the machine's own /usr/bin (where an earlier install
# may or may not have left the binary): the package's root, with the machine's targets the unit
# refers to.
cp /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
verify=$(systemd-analyze verify --root="$root" kolv-agent.service 2>&1) ||
  fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# And the check does look at the binary: without it, the same unit fails.
mv "$bin" "$work/kolv-agent-bin.aside"
if systemd-analyze verify --root="$root" kolv-agent.service >/dev/null 2>&1; then
  fail "systemd-analyze verify passes without the package's binary"
fi
mv "$work/kolv-agent-bin.aside" "$bin"

# Maintainer scripts: present, executable and valid sh.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
[ "$(cat "$work/control/conffiles")" = /etc/default/kolv-agent ] || fail "conffiles: $(cat "$work/control/conffiles")"

# Lintian: no errors, the maintainer scripts leave systemctl to deb-systemd-invoke (but for
# daemon-reload), and the root-only settings file is an override, not a warning. The rest of its
# warnings are judged by hand.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "lintian: $lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian errors: $(grep '^E: ' <<<"$lintian_out")"; fi
for tag in maintainer-script-calls-systemctl non-standard-file-perm; do
  if grep -q " $tag " <<<"$lintian_out"; then fail "lintian: $(grep " $tag " <<<"$lintian_out")"; fi
done

# Two runs of cpack on one build give the same bytes.
(cd "$KOLV_BUILD_DIR" && cpack -G DEB -B "$work/again") >"$work/cpack-again.log" 2>&1 ||
  { cat "$work/cpack-again.log" >&2; fail "second cpack failed"; }
cmp -s "$deb" "$work/again/$(basename "$deb")" || fail "a second cpack gave another package"

# The maintainer scripts' life cycle, with and without a running systemd: the systemctl calls
# made and the enable link left behind. Empty trees stand in for the machine's own.
fake=$work/fakebin
mkdir -p "$fake"
cat >"$fake/systemctl" <<'FAKE'
#!/bin/sh
echo "systemctl $*" >>"$KOLV_CALLS"
# Disabling removes the enable link, online or not, as the real one does.
case " $* " in *" disable "*) rm -f /etc/systemd/system/multi-user.target.wants/kolv-agent.service ;; esac
FAKE
for helper in deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$KOLV_CALLS"\n' "$helper" >"$fake/$helper"
done
chmod +x "$fake/systemctl" "$fake/deb-systemd-helper" "$fake/deb-systemd-invoke"
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /usr/local/lib
mount -t tmpfs tmpfs /var/log
link=/etc/systemd/system/multi-user.target.wants/kolv-agent.service
# script | arguments | systemd running | enable link before | calls made (";"-joined) | link after
while IFS='|' read -r script args running linked want_calls want_link; do
  rm -rf /run/systemd /etc/systemd/system/* /usr/local/lib/kolv
  [ "$running" = yes ] && mkdir -p /run/systemd/system
  if [ "$linked" = yes ]; then mkdir -p "${link%/*}" && ln -s /usr/lib/systemd/system/kolv-agent.service "$link"; fi
  mkdir -p /usr/local/lib/kolv && touch /usr/local/lib/kolv/run-update.sh
  touch /var/log/kolv-agent-update.log /run/kolv-agent-update.env /run/kolv-agent-update.sha256
  calls=$work/calls
  : >"$calls"
  # shellcheck disable=SC2086
  KOLV_CALLS=$calls PATH="$fake:$PATH" sh "$work/control/$script" $args ||
    fail "$script $args exited with $?"
  got=$(paste -sd';' "$calls")
  expect_eq "$script $args (systemd $running): calls" "$got" "$want_calls"
  if [ -L "$link" ]; then got_link=yes; else got_link=no; fi
  expect_eq "$script $args (systemd $running): enable link" "$got_link" "$want_link"
  if [ "$args" = purge ]; then
    for left in /usr/local/lib/kolv /var/log/kolv-agent-update.log /run/kolv-agent-update.env \
      /run/kolv-agent-update.sha256; do
      [ ! -e "$left" ] || fail "purge left $left"
    done
  elif [ ! -e /var/log/kolv-agent-update.log ]; then
    fail "$script $args removed the update log"
  fi
done <<'TABLE'
postinst|configure|yes|no|systemctl --system daemon-reload|no
postinst|configure 2.0.0|yes|yes|systemctl --system daemon-reload;deb-systemd-invoke try-restart kolv-agent.service|yes
postinst|configure|no|no||no
prerm|remove|yes|yes|deb-systemd-invoke stop kolv-agent.service|no
prerm|remove|no|yes||no
prerm|upgrade 2.0.2|yes|yes||yes
postrm|remove|yes|no|systemctl --system daemon-reload|no
postrm|remove|no|no||no
postrm|purge|no|yes|deb-systemd-helper purge kolv-agent.service|no
postrm|purge|yes|no|deb-systemd-helper purge kolv-agent.service;systemctl --system daemon-reload|no
TABLE

# Release builds take the distribution's hardening flags (configured only, not built).
rel=$work/release
cmake -S "$KOLV_SOURCE_DIR" -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLV_BUILD_TESTS=OFF \
  -DKOLV_BUILD_TOOLS=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >"$work/release.log" 2>&1 ||
  { cat "$work/release.log" >&2; fail "release configure failed"; }
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now; do
  grep -qe "$flag" "$rel/build.ninja" || fail "release build lacks $flag"
done

echo "ok: $(basename "$deb") installs kolv-agent-bin, kolv-agent.service, its settings and docs"
