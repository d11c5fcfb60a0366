#!/usr/bin/env bash
# timeout: 180
# The whole daemon: `zvamctl status` while a manual scan runs shows the scan running
# (the status query reaches the full-scan module with the VM id it names; it answered
# "none" while the id went without its size), and the scan then ends with its counts.
# Every file holds a marker whose detection takes a while, so the scan runs long enough
# to be asked about.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_cmd_road.sh"

files=40
slow_pattern "$scratch/slow_pattern.txt"
ZV_REAL_PATTERN_FILE=$scratch/slow_pattern.txt real_setup
real_start
real_am_on
sample=$scratch/sample
slow_sample "$sample" "$files"

ctl status || fail "status before the scan: $ctl_out"
grep -qF "anti-malware scan: none" <<<"$ctl_out" || fail "a scan before any was asked for: $ctl_out"
ctl scan "$sample" || fail "scan: $ctl_out"

# Asked until the scan is seen running; the scan's own end stops the asking.
seen=""
polls=$(zv_polls 60 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status: $ctl_out"
  if grep -qF "anti-malware scan: running (manual)" <<<"$ctl_out"; then
    seen=yes
    break
  fi
  journal_texts | grep -E '^900[2368]\|' >/dev/null && break
  sleep 0.1
done
[ -n "$seen" ] || fail "status never showed the running scan (last: $ctl_out); $(grep -F 'query scan' "$log" | tail -n 2)"
zv_wait_for "$log" "full_scan_receive_event() - query scan: am(2,1)" 10 ||
  fail "the full-scan module did not report the VM's running task"

wait_scan_end 120
[ "${scan_end%%|*}" = 9002 ] || fail "the scan did not complete: $scan_end"
# 9002|kind|queue|run|pause|files|detections
IFS='|' read -r _ kind _ _ _ counted detected <<<"$scan_end"
[ "$kind" = 1 ] || fail "not a manual scan: $scan_end"
[ "$counted" = "$files" ] && [ "$detected" = "$files" ] || fail "wrong counts: $scan_end"
polls=$(zv_polls 30 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status after the scan: $ctl_out"
  grep -qF "anti-malware scan: none" <<<"$ctl_out" && break
  sleep 0.1
done
grep -qF "anti-malware scan: none" <<<"$ctl_out" || fail "the ended scan is still shown: $ctl_out"
real_stop
echo "PASS $case_name"
