#!/usr/bin/env bash
# The whole daemon: a host VM configuration with a real-time assignment, then `zvamctl scan`
# of a folder. The scan runs (its detection quarantined), and the configuration the channel
# stores and replays still holds the real-time assignment, the schedule and the lists sent
# before it, beside the manual scan of the folder; after a restart the daemon takes it again.
. "$(dirname "$0")/../zv_am_real.sh"

store=$work/ipc/config.store
realtime='{"Kind":0,"AntiMalwareId":1,"Priority":1,"ScheduleId":1}'

# stored_has TEXT   the store file holds the fixed TEXT
stored_has() { grep -qF -- "$1" "$store"; }

real_setup
real_start
real_am_on
ctl config-vm "$host_vm" "$real_top/etc/examples/vm_config.json" || fail "config-vm: $ctl_out"
stored_has "$realtime" || fail "the real-time assignment was not stored: $(cat "$store")"
schedule=$(grep -oE '"Schedules":\[[^]]*\]' "$store") || fail "no schedule stored: $(cat "$store")"

sample=$scratch/sample
mkdir -p "$sample"
echo plain >"$sample/a.txt"
test_file_text >"$sample/t.com"
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "stopped: completed, 2 files, 1 detections" "$scratch/watch.out" ||
  fail "not the folder's scan: $(cat "$scratch/watch.out")"
[ ! -e "$sample/t.com" ] || fail "the test file was not quarantined"
# The detection itself may reach the journal a little after the end of the scan.
limit=$(zv_load_bound 10)
for ((i = 0; i < limit * 10; i++)); do
  ctl quarantine list || fail "quarantine list: $ctl_out"
  grep -qF "$sample/t.com" <<<"$ctl_out" && break
  sleep 0.1
done
grep -qF "$sample/t.com" <<<"$ctl_out" || fail "no quarantined detection: $ctl_out"

stored_has "$realtime" || fail "the scan dropped the real-time assignment: $(cat "$store")"
stored_has "$schedule" || fail "the scan dropped the schedule: $(cat "$store")"
stored_has '"Name":"real-time"' || fail "the scan dropped the real-time configuration: $(cat "$store")"
stored_has '"Items":"/home,/srv"' || fail "the scan dropped a folder list: $(cat "$store")"
stored_has "\"Items\":\"$sample\"" || fail "the scanned folder is not stored: $(cat "$store")"
[ "$(grep -oF '"Kind":1' "$store" | wc -l)" = 1 ] || fail "not one manual assignment: $(cat "$store")"

# The merged configuration is what a new worker is given again.
real_stop
from=$(wc -l <"$log")
real_start
# (a new worker under ThreadSanitizer on a loaded machine can take more than 30 s to get
# there: the wait is bounded at 90 s and ends as soon as the line is there)
zv_wait_since "$log" "$from" "[ZVAM] reload: configuration of VM $host_vm sent again, rc=0" 90 ||
  fail "the stored configuration was not taken again"
stored_has "$realtime" || fail "the real-time assignment is gone after the restart"
real_stop
echo "PASS $case_name"
