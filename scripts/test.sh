#!/usr/bin/env bash
# Builds every deliverable with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. On a fresh Debian 12 machine (as root) it first installs
# the packages the build needs.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_TEST_BUILD_DIR:-$top/build-test}

PKGS="build-essential cmake pkg-config ccache clang libclang-rt-14-dev util-linux
  libglib2.0-dev libtinyxml2-dev libssl-dev libupnp-dev libcjson-dev libexpat1-dev
  liblua5.4-dev libgtest-dev libgmock-dev libbenchmark-dev"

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

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON "${launcher[@]}"
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
