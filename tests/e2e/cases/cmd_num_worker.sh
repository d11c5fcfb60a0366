#!/usr/bin/env bash
# The whole daemon: "NumWorker" of the global configuration reaches the full-scan module
# as its worker count (sent without its size, the module read none: "set worker(0) =
# -1").
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on '"NumWorker": 4,'
zv_wait_for "$log" "full_scan_receive_event() - set worker(4) = 0" 10 ||
  fail "the worker count did not reach the full-scan module: $(grep -F 'set worker' "$log" | tail -n 2)"
ctl config-global "$scratch/global_config.json" || fail "config-global: $ctl_out"
sed -i 's/"NumWorker": 4,/"NumWorker": 2,/' "$scratch/global_config.json"
ctl config-global "$scratch/global_config.json" || fail "config-global: $ctl_out"
zv_wait_for "$log" "full_scan_receive_event() - set worker(2) = 0" 10 ||
  fail "the second worker count did not reach the full-scan module"
[ "$(zv_count "$log" "set worker(0) = -1")" = 0 ] || fail "a worker count was read as 0"
real_stop
echo "PASS $case_name"
