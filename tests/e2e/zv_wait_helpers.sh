#!/usr/bin/env bash
# The e2e cases' waits decide from the read that saw the state (zv_am_root.sh): a file
# the daemon rewrites in place (truncated, then written) may be empty on the next read.
# The file here is a named pipe whose writer hands the wanted text to the first read
# only; every later read finds it empty, as a read between a truncation and the new text
# would. A wait that looked again to decide would fail every time.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/zv_am_root.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/zv_wait_helpers.XXXXXX")
writer=""
trap '[ -z "$writer" ] || kill "$writer" 2>/dev/null || true; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# serve TEXT   the pipe gives TEXT to its first reader, nothing to the ones after
serve() {
  rm -f "$dir/dump"
  mkfifo "$dir/dump"
  ( printf '%s\n' "$1" >"$dir/dump"; while :; do : >"$dir/dump"; done ) &
  writer=$!
}
stop_serving() { kill "$writer" 2>/dev/null || true; wait "$writer" 2>/dev/null || true; writer=""; }

started='^\[STARTED\] MID=0x0*47d000$'

# 1. Seen once: the wait succeeds from that read, and a second look would have failed.
serve $'[STOPPED] MID=0x00119000\n[STARTED] MID=0x0047d000'
zv_wait_line "$dir/dump" "$started" 10 || fail "a start the first read showed was not taken"
! grep -q -- "$started" "$dir/dump" || fail "the pipe showed the start a second time"
stop_serving

# 2. Never seen: a time-out (bound 1 s, grown with the load), the last read shown.
serve '[STOPPED] MID=0x0047d000'
rc=0
zv_wait_line "$dir/dump" "$started" 1 2>"$dir/err" || rc=$?
stop_serving
[ "$rc" = 1 ] || fail "a start never shown was taken (status $rc)"
grep -qF "its last read:" "$dir/err" || fail "the time-out did not say so: $(cat "$dir/err")"

# 3. zv_until hands over what the command saw on the run that succeeded.
calls=0
third() { calls=$((calls + 1)); seen=$calls; [ "$calls" -ge 3 ]; }
zv_until 10 0.01 third || fail "zv_until gave up on a command that succeeded"
[ "$seen" = 3 ] && [ "$calls" = 3 ] || fail "zv_until ran on after the success ($calls runs, saw $seen)"
rc=0
zv_until 1 0.05 false || rc=$?
[ "$rc" = 1 ] || fail "zv_until of a command that never succeeds: status $rc"

# 4. zv_wait_since looks after its line only, and under pipefail a match deep in a long
#    file is a match (grep stopping early must not fail the pipe).
{ echo "old line NEEDLE"; seq 1 200000; echo "new line NEEDLE"; } >"$dir/log"
zv_wait_since "$dir/log" 0 "NEEDLE" 1 || fail "a match was missed"
rc=0
zv_wait_since "$dir/log" 200002 "NEEDLE" 1 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "a line after the last was matched"
echo "PASS zv_wait_helpers"
