#!/usr/bin/env bash
# timeout: 900
# The channel under the client mixes that once grew the worker by GBs or locked pings
# out: clients that ask for the journal once and never read, clients that read their
# listings slowly, and every watcher place held by watchers that read while clients
# repeat the quarantine list. Pings get through (every one in the watcher mix), and
# every connection is let go in the end. The worker's memory is printed as a figure,
# its peak against the idle worker's (the ratio), per run and as the median, least
# and most of the runs; it is not a pass or fail. Only the daemon's own socket is used.
#   ZV_MIX_RUNS (1), ZV_MIX_SECONDS (8), ZV_MIX_DETECTIONS (1000), ZV_MIX_FULL=1 for
#   the counts of the report (10 and 40 still clients, 100 slow readers at 640 kB/s,
#   224 watchers and 40 repeating clients).
. "$(dirname "$0")/../zv_am_real.sh"

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
runs=${ZV_MIX_RUNS:-1}
seconds=${ZV_MIX_SECONDS:-8}
detections=${ZV_MIX_DETECTIONS:-1000}
if [ "${ZV_MIX_FULL:-0}" = 1 ]; then
  # name watchers repeaters still rate
  mixes=("still10 0 0 10 0" "still40 0 0 40 0" "slow100 0 0 100 655360" "watch224 224 40 0 0")
else
  mixes=("still10 0 0 10 0" "slow20 0 0 20 655360" "watch60 60 12 0 0")
fi

real_setup
real_start
real_am_on
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker"
sock=$(zv_socket_file "$scratch")

# The listings: a journal and a quarantine list of this many detections.
real_detections "$detections"

figure() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
for mix in "${mixes[@]}"; do
  read -r name watchers repeaters still rate <<<"$mix"
  ratios=()
  for ((run = 1; run <= runs; run++)); do
    out=$scratch/$name.$run.out
    "$load" "$sock" mix "$watchers" "$repeaters" "$still" "$rate" "$seconds" "$worker" >"$out" 2>&1 ||
      fail "the load failed: $(cat "$out")"
    echo "$name run $run: $(tr '\n' ' ' <"$out")"
    ratios+=("$(figure rss_ratio_max "$out")")
    [ "$(figure ping_answered "$out")" -gt 0 ] || fail "$name: no ping answered"
    if [ "$watchers" -gt 0 ]; then
      [ "$(figure ping_refused_full "$out")" = 0 ] && [ "$(figure ping_closed_for_room "$out")" = 0 ] &&
        [ "$(figure ping_busy "$out")" = 0 ] && [ "$(figure ping_other "$out")" = 0 ] ||
        fail "$name: a ping was not answered: $(tr '\n' ' ' <"$out")"
    fi
    [ "$(figure fds_after "$out")" -le $(($(figure fds_before "$out") + 2)) ] ||
      fail "$name: descriptors $(figure fds_before "$out") before, $(figure fds_after "$out") after"
    [ "$(figure ping_ms_after "$out")" != "-1.0" ] || fail "$name: no ping answered after the load"
  done
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
  echo "figure $name: worker peak / idle worker RSS median $(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")" \
    "min $(head -n 1 <<<"$sorted") max $(tail -n 1 <<<"$sorted") over $runs runs"
done
ctl call ping || fail "ping after the loads: $ctl_out"
# (the log may have been rotated: the worker is the one found at the start)
ctl stop || fail "zvamctl stop: $ctl_out"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
echo "PASS $case_name"
