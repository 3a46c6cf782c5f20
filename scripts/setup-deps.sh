#!/usr/bin/env bash
# Installs the Debian packages that building and testing kolv-agent need. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes (only recommended by clang, so
  # named here for --no-install-recommends).
  clang libclang-rt-14-dev
  # LLVM's linker: the sanitizer test programs link in a fraction of the time ld takes.
  lld
  # sd_notify for readiness, status and the watchdog under systemd.
  libsystemd-dev
  # The package test: the unit file checker and the Debian package checker.
  systemd lintian
  ca-certificates openssl curl jq procps util-linux iproute2 screen file dpkg-dev
  # the scrape endpoint's tests: promtool checks the page, a real Prometheus server scrapes it
  prometheus
  # the package under a real systemd: a Debian root made by mmdebstrap (apt checks what it fetches
  # against the archive's keys, which mmdebstrap reads with gpg) and booted in a container
  mmdebstrap gpg debian-archive-keyring systemd-container
  # the miner API tests' fake miners
  python3
  # the development backend's web console: npm installs its browser libraries at build time (from
  # the lock file); its browser test drives Debian's chromium headless
  nodejs npm chromium
)

# What is installed, in one query (unknown names print nothing).
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  # A Node.js from another source (one that ships its own npm) conflicts with Debian's npm package:
  # a working npm command is what the build needs.
  if [ "$p" = npm ] && command -v npm >/dev/null && npm --version >/dev/null 2>&1; then continue; fi
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all build and test dependencies are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
