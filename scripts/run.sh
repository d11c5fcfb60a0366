#!/usr/bin/env bash
# Installs the Debian packages it needs, makes a release build and runs the scan
# demonstration on it (scripts/demo.sh): the build installed into a scratch root, the
# daemon started with its monitor inside a private mount namespace (the fixed places
# /opt/zv_agent, /var/opt/zv_agent and /run are scratch folders there, so nothing is
# written to this machine's own folders), a sample folder with the standard test file
# scanned, quarantined and restored through zvamctl, and the daemon stopped. Each step
# says what it does; see scripts/demo.sh.
set -euo pipefail

#
# Environment: ZV_RUN_BUILD_DIR, the build folder (build-release in the checkout);
# ZV_RUN_JOBS, the number of compile jobs (the machine's processor count), for a shared
# or small machine. Like the build of README's Installing section it builds neither
# tests nor benchmarks.
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_RUN_BUILD_DIR:-$top/build-release}
jobs=${ZV_RUN_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0) echo "run.sh: ZV_RUN_JOBS must be a positive number of jobs, not '$jobs'" >&2; exit 2 ;;
esac

"$top/scripts/install_deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE=OFF \
  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"

# The run command shows the whole scan road: a step the daemon does not serve fails it.
export ZV_DEMO_REQUIRE_SCAN=${ZV_DEMO_REQUIRE_SCAN:-1}
exec "$top/scripts/demo.sh" "$build"
