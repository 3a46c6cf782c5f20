#!/bin/bash
# Runs the install script the way its unit would, inside the private mount namespace that
# install_script_test starts (`unshare -m`): the test tree's folders are bound over /tmp, /run,
# /var/log and /usr/local/sbin, so the script's fixed paths land in the tree and the systemctl and
# sleep it finds first on the search path are the test's fakes. Nothing on the machine changes.
# A test that needs a broken host (a read-only folder, a full /tmp) puts the mounts that make it
# into TREE/namespace-setup.sh, which runs here after the binds: the failures are the kernel's
# own, which root cannot bypass.
# Usage: install_script_harness.sh TREE (TREE must not lie under /tmp, /run or /var/log).
set -euo pipefail
tree=$1
mount --make-rprivate /
mount --bind "$tree/tmp" /tmp
mount --bind "$tree/run" /run
mount --bind "$tree/log" /var/log
mount --bind "$tree/sbin" /usr/local/sbin
if [ -f "$tree/namespace-setup.sh" ]; then
  TREE="$tree" bash -e "$tree/namespace-setup.sh"
fi
cd /
status=0
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TREE="$tree" \
  bash "$tree/run-update.sh" >"$tree/stdout" 2>"$tree/stderr" || status=$?
echo "$status"
