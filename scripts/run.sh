#!/usr/bin/env bash
# Builds a release build and runs the daemon in the foreground (zv_am -n) on a scratch
# root: the fixed places /opt/zv_agent and /var/opt/zv_agent are scratch folders inside
# a private mount namespace, so nothing is written to this machine's own folders. The
# daemon's log is shown as it runs; it is stopped with SIGTERM after a few seconds
# (ZV_DEMO_SECONDS) or on Ctrl-C.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_RUN_BUILD_DIR:-$top/build-release}

"$top/scripts/install_deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

exec "$top/scripts/demo.sh" "$build"
