#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only what is missing; gdb
# lets a test show the stacks of a program that did not end).
set -euo pipefail

PKGS="build-essential cmake pkg-config ccache clang libclang-rt-14-dev util-linux
  libglib2.0-dev libtinyxml2-dev libssl-dev libupnp-dev libcjson-dev libexpat1-dev
  liblua5.4-dev libgtest-dev libgmock-dev libbenchmark-dev libwxgtk3.2-dev
  libminizip-dev libsqlite3-dev gdb"

missing=()
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

