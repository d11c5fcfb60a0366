#!/usr/bin/env bash
# timeout: 600
# The channel under load: 200 watchers that never read and 300 silent connections
# while a manual scan reports 3,000 detections. A command still gets through, the
# stalled watchers are cut, the quarantine listing (over the line bound) comes whole,
# and the daemon's descriptors come back to where they were. The worker's memory (RSS)
# and descriptors before, under and after the load are printed. Only the daemon's own
# socket is used.
. "$(dirname "$0")/../zv_am_real.sh"

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
detections=${ZV_CHANNEL_DETECTIONS:-3000}
watchers=200
idle=300

real_setup
real_start
real_am_on
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker"
sock=$(zv_socket_file "$scratch")
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$worker/status"; }
fd_count() { ls "/proc/$worker/fd" | wc -l; }
# fds_below N   whether the worker holds fewer than N descriptors, as counted into $fds
fds_below() { fds=$(fd_count); [ "$fds" -lt "$1" ]; }

sample=$scratch/sample
mkdir -p "$sample"
for ((i = 0; i < detections; i++)); do test_file_text >"$sample/t$i.com"; done
ctl call ping || fail "ping: $ctl_out"
rss_before=$(rss_kb)
fd_before=$(fd_count)

# The load holds its connections until its standard input (a pipe of ours) ends.
mkfifo "$scratch/hold"
"$load" "$sock" "$watchers" "$idle" <"$scratch/hold" >"$scratch/load.out" 2>&1 &
real_bg+=("$!")
exec {hold}>"$scratch/hold"
zv_until 60 0.05 grep -q '^ready' "$scratch/load.out" || fail "the load is not ready: $(cat "$scratch/load.out")"
read -r _ taken open_idle <"$scratch/load.out"
[ "$taken" = "$watchers" ] || fail "$taken of $watchers watchers taken"

# A legitimate command gets through while the silent ones hold their sockets (past
# their first second, which a connection just accepted is kept: its request may be on
# its way), and the one idle longest makes room for it.
sleep 1.2
ctl call ping || fail "ping under load: $ctl_out"
zv_wait_for "$log" "clients already: the one idle longest" 10 || fail "no line for the room made"
rss_held=$(rss_kb)
fd_held=$(fd_count)

"$zvamctl" -s "$sock" watch --until-stopped >"$scratch/watch.out" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl scan "$sample" || fail "scan: $ctl_out"
zv_wait_gone "$watcher" 500 || fail "the scan did not stop: $(tail -n 3 "$scratch/watch.out")"
grep -qF "stopped: completed, $detections files, $detections detections" "$scratch/watch.out" ||
  fail "no completed end: $(tail -n 3 "$scratch/watch.out")"
# The stalled watchers are cut (their sockets closed by the daemon) while the load
# still holds its ends. The log may have been rotated by now: the descriptors say it.
zv_until 60 0.05 fds_below $((fd_held - watchers / 2)) ||
  fail "the stalled watchers were not cut: $fds descriptors, $fd_held under load"
rss_scanned=$(rss_kb)
fd_scanned=$(fd_count)

# The listing is over the line bound and still comes whole.
ctl quarantine list || fail "quarantine list: $ctl_out"
listed=$(printf '%s\n' "$ctl_out" | grep -c '  vm=' || true)
[ "$listed" = "$detections" ] || fail "$listed of $detections quarantined detections listed"

exec {hold}>&-
zv_until 30 0.05 fds_below $((fd_before + 3)) || fail "descriptors: $fd_before before, $fds after"
fd_after=$fds
rss_after=$(rss_kb)
echo "channel load: watchers=$watchers idle=$idle detections=$detections"
echo "  worker RSS kB: before=$rss_before held=$rss_held after-scan=$rss_scanned after=$rss_after"
echo "  worker fds:    before=$fd_before held=$fd_held after-scan=$fd_scanned after=$fd_after"
echo "  idle connections still open when the load was ready: $open_idle"
# The debug lines of the detections may have rotated the log: the worker is known.
ctl stop || fail "zvamctl stop: $ctl_out"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
echo "PASS $case_name"
