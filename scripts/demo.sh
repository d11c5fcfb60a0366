#!/usr/bin/env bash
# demo.sh BUILD_DIR: runs the daemon program of a build in the foreground (zv_am -n) on a
# scratch root inside a private mount namespace, shows its log as it runs, and stops it
# cleanly with SIGTERM after a few seconds (ZV_DEMO_SECONDS, default 3) or on Ctrl-C.
# The scratch root holds what `cmake --install BUILD_DIR` puts in the prefix (the program,
# the tools, the libraries and modules in lib/), a fresh key file and a feature mapping
# encrypted with the project's tool; nothing is written to this machine's own folders.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
seconds=${ZV_DEMO_SECONDS:-3}
. "$top/tests/e2e/zv_am_root.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zv_am_demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

zv_mapping_xml "$scratch/mapping.xml" "libkesp_event_dispatcher.so:0x119000"
zv_install "$scratch" "$build" "$scratch/mapping.xml"
# Debug level 7 through the ini file's main line: informational lines too.
echo "main=debug_level=7" >"$scratch/var/opt/zv_agent/am/zv_am.ini"

echo "== zv_am -n -P 1 on the scratch root $scratch (its log lines follow)"
zv_run_bg "$scratch" -n -P 1
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT
log=$(zv_log_file "$scratch")
if ! zv_wait_for "$log" "Change KESP state ready done" 15; then
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  echo "== zv_am did not become ready" >&2
  exit 1
fi
sleep "$seconds"
echo "== sending SIGTERM to zv_am ($pid)"
kill -TERM "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?
echo "== zv_am ended with exit status $rc; log file: $(wc -l <"$log") lines"
exit "$rc"
