#!/usr/bin/env bash
# Makes (or reuses) the Debian 12 root that the systemd container test boots: minbase and only what
# the package, the development backend and the checks need. Made in a folder beside the cache and
# renamed into place when whole, so a broken run never leaves a half root to be reused; the package
# list is part of the cache's stamp. One maker at a time (a lock beside the root): scripts/test.sh
# starts it while the build compiles, and the test itself then finds the root ready or waits.
#   tests/e2e/container_root.sh ROOT [LOG]
# mmdebstrap makes it: apt resolves the packages once, fetches them over one pipelined connection
# and checks them (the archive's signed Release, then each index's and each package's SHA256), and
# dpkg installs them in one run — about two thirds of the CPU time debootstrap takes, whose
# one-package-at-a-time download and checks crawl when the compile beside it has the CPU.
set -euo pipefail
root=${1:?usage: container_root.sh ROOT [LOG]}
log=${2:-/dev/stderr}
packages=systemd,systemd-sysv,init-system-helpers,procps,iproute2,ca-certificates,screen,curl,libcurl4,libssl3,libre2-9,libfmt9
stamp="bookworm minbase mmdebstrap $packages"
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ "$(cat "$root/.kolv-stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "reusing the root in $root"
  exit 0
fi
mirror=$(sed -n 's/^URIs: *//p; s/^deb \(\[[^]]*\] \)\{0,1\}\(http[^ ]*\) bookworm .*/\2/p' \
  /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -m1 debian || true)
mirror=${mirror:-http://deb.debian.org/debian}
rm -rf --one-file-system "$root" "$root.new"
echo "making a Debian 12 root in $root from $mirror"
t0=$SECONDS
# /usr is merged the way debootstrap does it (symlinks and usr-is-merged, not usrmerge and perl);
# dpkg skips its fsyncs while it fills a folder that is thrown away unless the whole run succeeds.
if ! mmdebstrap --mode=root --variant=minbase --include="$packages" \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr --dpkgopt=force-unsafe-io \
  bookworm "$root.new" "deb $mirror bookworm main" >"$log" 2>&1; then
  [ "$log" = /dev/stderr ] || tail -n 30 "$log" >&2
  echo "mmdebstrap failed" >&2
  rm -rf --one-file-system "$root.new"
  exit 1
fi
# Nothing in the container may reach out: apt works from the packages given to it.
rm -f "$root.new/etc/apt/sources.list" "$root.new/etc/dpkg/dpkg.cfg.d/99mmdebstrap"
echo "$stamp" >"$root.new/.kolv-stamp"
mv "$root.new" "$root"
echo "root made in $((SECONDS - t0))s"
