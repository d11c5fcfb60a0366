#!/usr/bin/env bash
# Builds every deliverable with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite; then builds the programs that hold the concurrency tests
# (CTest label `concurrency`) and every deliverable with ThreadSanitizer in a build
# folder of their own and runs those tests and the whole daemon's end-to-end cases
# (label `e2e_real`) there. On a fresh Debian 12 machine (as root) it first installs the
# packages the build needs.
#   ZV_TEST_BUILD_DIR  ASan + UBSan build folder (default build-test)
#   ZV_TSAN_BUILD_DIR  ThreadSanitizer build folder (default build-tsan)
#   ZV_TEST_JOBS       compile jobs and tests run at once (default: the machine's
#                      processor count), for a shared or small machine
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_TEST_BUILD_DIR:-$top/build-test}
tsan_build=${ZV_TSAN_BUILD_DIR:-$top/build-tsan}
jobs=${ZV_TEST_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0) echo "test.sh: ZV_TEST_JOBS must be a positive number of jobs, not '$jobs'" >&2; exit 2 ;;
esac

"$top/scripts/install_deps.sh"

# The room the builds and tests have: a full disk fails tests far from its cause.
df -h "$top" "${TMPDIR:-/tmp}" || true

launcher=()
# ccache caches builds with precompiled headers only when told these are safe to skip.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Paths are taken relative to the tree and the working folder is left out of the hash, so a
# clone in another folder reuses what an earlier clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# --- every test, AddressSanitizer + UndefinedBehaviorSanitizer. Build time counts here:
# gtest.h precompiled per test program, fuzz targets unoptimised and fuzzed 5 s each
# (a smoke run; their corpora are replayed by the unit tests).
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_GTEST_PCH=ON \
  -DZV_FUZZ_OPT=-O0 -DZV_FUZZ_SECONDS_MAX=5 "${launcher[@]}"
cmake --build "$build" -j"$jobs"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd "$build"
  ctest --output-on-failure -j"$jobs" --timeout 600
)

# --- the concurrency tests and the end-to-end cases of the whole daemon (label
# e2e_real: the real modules together), ThreadSanitizer. Optimised (TSan runs them
# several times slower otherwise); the test programs run under zv_tsan_run.sh, which
# teaches TSan GLib's queue and thread-pool hand-offs (tests/support/tsan), and the
# daemon of an e2e case runs with the same (tests/e2e/zv_am_real.sh).
cmake -S "$top" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE_THREAD=ON \
  -DZV_BUILD_BENCH=OFF -DZV_GTEST_PCH=ON "${launcher[@]}"
cmake --build "$tsan_build" -j"$jobs" --target zv_concurrency_tests zv_deliverables zv_e2e_support
(
  cd "$tsan_build"
  ctest -L 'concurrency|e2e_real' --output-on-failure -j"$jobs" --timeout 600
)
