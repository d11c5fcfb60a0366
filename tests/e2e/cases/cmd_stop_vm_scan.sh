#!/usr/bin/env bash
# timeout: 180
# The whole daemon: `am_stop_vm` ends the VM's running manual scan (the full-scan module
# reads the VM id only within the stated payload size; without it the command returned
# at once and the scan went on to its end). Every file holds a marker whose detection
# takes a while, so the scan cannot end by itself before it is stopped.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_cmd_road.sh"

files=200
slow_pattern "$scratch/slow_pattern.txt"
ZV_REAL_PATTERN_FILE=$scratch/slow_pattern.txt real_setup
real_start
real_am_on
sample=$scratch/sample
slow_sample "$sample" "$files"

ctl scan "$sample" || fail "scan: $ctl_out"
polls=$(zv_polls 60 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status: $ctl_out"
  grep -qF "anti-malware scan: running (manual)" <<<"$ctl_out" && break
  sleep 0.1
done
grep -qF "anti-malware scan: running (manual)" <<<"$ctl_out" || fail "the scan did not run: $ctl_out"

ctl -v "$host_vm" call am_stop_vm || fail "am_stop_vm: $ctl_out"
zv_wait_for "$log" "full_scan_receive_event() - stop vm = 0" 10 || fail "the full-scan module got no stop"
wait_scan_end 120
code=${scan_end%%|*}
[ "$code" != 9002 ] || fail "the scan ran to its end after the stop: $scan_end"
left=$(find "$sample" -type f | wc -l)
[ "$left" -gt 0 ] || fail "every file was scanned and quarantined: the stop did not end the scan"
# A stopped task is cleaned up after its dying time-out (10 s by default).
polls=$(zv_polls 30 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status after the stop: $ctl_out"
  grep -qF "anti-malware scan: none" <<<"$ctl_out" && break
  sleep 0.1
done
grep -qF "anti-malware scan: none" <<<"$ctl_out" || fail "the stopped scan is still shown: $ctl_out"
real_stop
echo "PASS $case_name"
