#!/usr/bin/env bash
# Builds a release build and starts the daemon in the foreground (zv_am -n) on a
# scratch root: the fixed places /opt/zv_agent and /var/opt/zv_agent are scratch
# folders inside a private mount namespace, so nothing is written to this machine's
# own folders. Ctrl-C stops it.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_RUN_BUILD_DIR:-$top/build-release}

"$top/scripts/install_deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE=OFF -DZV_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

if [ ! -x "$build/src/daemon/zv_am" ]; then
  echo
  echo "The daemon program zv_am is not built yet: this build holds the framework library"
  echo "and the utility libraries. Their benchmarks are under $build/bench/."
  exit 0
fi
exec "$top/scripts/demo.sh" "$build"
