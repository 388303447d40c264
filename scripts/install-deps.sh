#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local stack need.
# Skips what is present; refreshes the package lists once when something is missing.
# Not root: apt-get runs through sudo, and only when something is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build mold pkg-config ccache git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libboost-context1.81-dev
  libmariadb-dev mariadb-server mariadb-client
  libyaml-cpp-dev libcli11-dev
  libprotobuf-dev protobuf-compiler
  zlib1g-dev libssl-dev libcurl4-openssl-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl wrk nginx-light
  galera-4 mariadb-backup socat haproxy prometheus
  clang libfuzzer-14-dev linux-perf strace
  jq systemd
  # the Go reference of bench/side_by_side.sh, built offline from Debian's sources
  golang-go golang-github-gin-gonic-gin-dev golang-github-go-sql-driver-mysql-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Only the package step needs root; everything else runs as the calling user.
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "as root (or with sudo) run: apt-get install ${missing[*]}"; exit 1; }
    SUDO=sudo
  fi
  $SUDO apt-get update -qq
  # Services must not start by themselves: the project runs its own MariaDB and nginx.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
