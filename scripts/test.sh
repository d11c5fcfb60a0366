#!/usr/bin/env bash
# Builds every deliverable with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite. On a fresh Debian 12 machine (as root) it first installs
# the packages the build needs.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_TEST_BUILD_DIR:-$top/build-test}

"$top/scripts/install_deps.sh"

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
