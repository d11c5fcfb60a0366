#!/usr/bin/env bash
# timeout: 600
# The channel under slow readers: 280 clients that each ask for three large listings
# at once and read 8 kB a second, connecting again whenever they are cut or refused.
# Such clients once held every place for as long as they liked ("256 clients already,
# none idle": every ping refused) and the replies they held grew the worker by
# hundreds of MB. Pings still get through, every connection is let go in the end, and
# the figures (ping round trips, the worker's memory before, during and after) are
# printed. Only the daemon's own socket is used.
. "$(dirname "$0")/../zv_am_real.sh"

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
detections=${ZV_SLOW_DETECTIONS:-500}
clients=${ZV_SLOW_CLIENTS:-280}
rate=${ZV_SLOW_RATE:-8192}
seconds=${ZV_SLOW_SECONDS:-30}

real_setup
real_start
real_am_on
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker"
sock=$(zv_socket_file "$scratch")

# The listings: a quarantine list and a journal of this many detections.
real_detections "$detections"

"$load" "$sock" slow "$clients" "$rate" "$seconds" "$worker" >"$scratch/slow.out" 2>&1 ||
  fail "the load failed: $(cat "$scratch/slow.out")"
figure() { awk -v k="$1" '$1 == k {print $2}' "$scratch/slow.out"; }
echo "slow readers: clients=$clients rate=$rate B/s seconds=$seconds detections=$detections"
sed 's/^/  /' "$scratch/slow.out"
[ "$(figure ping_answered)" -gt 0 ] || fail "no ping answered under the load"
[ "$(figure fds_after)" -le $(($(figure fds_before) + 2)) ] ||
  fail "descriptors: $(figure fds_before) before, $(figure fds_after) after"
[ "$(figure ping_ms_after)" != "-1.0" ] || fail "no ping answered after the load"
ctl call ping || fail "ping after the load: $ctl_out"
ctl stop || fail "zvamctl stop: $ctl_out"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
echo "PASS $case_name"
