#!/usr/bin/env bash
# timeout: 240
# The whole daemon with FIFOs in its quarantine store: one in place of a backup's record,
# one in place of another backup, two more beside them (root's damage, or a user's where
# the store's folders were opened). Nothing waits on them: the listing names the other
# backups, the restores of the two ids are refused in plain words, the next synchronous
# scan quarantines, and the daemon started anew with the FIFOs still there starts its AM
# modules, lists, refuses the same and restores a good backup.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined
mkdir -p "$qtn_dir"
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
for f in one two three; do test_file_text >"$sample/$f.com"; done
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "stopped: completed, 3 files, 3 detections" "$scratch/watch.out" ||
  fail "no completed end: $(cat "$scratch/watch.out")"
ctl quarantine list || fail "list: $ctl_out"
id_of() { grep -F "  $1  " <<<"$ctl_out" | cut -d' ' -f1; }
id_one=$(id_of "$sample/one.com")
id_two=$(id_of "$sample/two.com")
id_three=$(id_of "$sample/three.com")
[ -n "$id_one" ] && [ -n "$id_two" ] && [ -n "$id_three" ] || fail "three backups expected: $ctl_out"

rm -f "$qtn_dir/$id_one.inf" "$qtn_dir/$id_two.qtn"
mkfifo "$qtn_dir/$id_one.inf" "$qtn_dir/$id_two.qtn" "$qtn_dir/AbC123" "$qtn_dir/Lone12.inf"

# store_works   the listing and both refusals, each answered
store_works() {
  ctl quarantine list || fail "list: $ctl_out"
  grep -qF "$sample/three.com" <<<"$ctl_out" || fail "the good backup is not listed: $ctl_out"
  ! grep -qF "$id_two" <<<"$ctl_out" || fail "the FIFO in place of a backup is listed: $ctl_out"
  if ctl quarantine restore "$id_one"; then fail "restore with a FIFO as record: $ctl_out"; fi
  grep -qF "$id_one not restored: the quarantined copy was changed after it was stored" <<<"$ctl_out" ||
    fail "no plain refusal of the FIFO record: $ctl_out"
  if ctl quarantine restore "$id_two"; then fail "restore of a FIFO backup: $ctl_out"; fi
  grep -qF "$id_two not restored: no quarantined file has that id" <<<"$ctl_out" ||
    fail "no plain refusal of the FIFO backup: $ctl_out"
}
store_works
zv_wait_for "$log" "refused: not a regular file" 10 || fail "no refusal in the log"

# The next synchronous scan quarantines.
test_file_text >"$sample/four.com"
ctl -v "$host_vm" call am_scan_sync_manual \
  "{\"request\": {\"batchID\": \"b-1\", \"traceID\": \"t-1\", \"action\": 3, \"fileLists\": [\"$sample/four.com\"]}}" ||
  fail "am_scan_sync_manual: $ctl_out"
grep -qE '\\"quarantineID\\":\\"[^\\"]+\.qtn\\",\\"errorCode\\":0' <<<"$ctl_out" ||
  fail "the synchronous quarantine did not succeed: $ctl_out"
[ ! -e "$sample/four.com" ] || fail "the synchronously quarantined file is still there"

# A new start with the FIFOs still in the store.
started() { grep -cF "[MODULE] Start module /opt/zv_agent/lib/$1 successfully" "$log" || true; }
started_again() { [ "$(started "$1")" -gt "$before" ]; }
before=$(started libkesp_scanctrl.so)
real_stop
real_start
# (a new worker under ThreadSanitizer on a loaded machine can take more than 30 s to get
# there: each wait is bounded at 90 s and ends as soon as the line is there)
for entry in "${zv_am_modules[@]}"; do
  lib=${entry%%:*}
  zv_until 90 0.1 started_again "$lib" || fail "module $lib did not start again"
done
store_works
ctl quarantine restore "$id_three" || fail "restore of the good backup: $ctl_out"
cmp -s "$sample/three.com" <(test_file_text) || fail "the good backup came back changed"
for f in "$id_one.inf" "$id_two.qtn" AbC123 Lone12.inf; do
  [ -p "$qtn_dir/$f" ] || fail "the FIFO $f is gone"
done
real_stop
echo "PASS $case_name"
