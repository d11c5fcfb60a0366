#!/usr/bin/env bash
# `zvamctl quarantine list` names every backup of the store with its former path and
# detection, also once the journal has lost the detections' lines (both journal files
# gone, as after rotations), and no longer names a restored one.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample/sub"
test_file_text >"$sample/one.com"
test_file_text >"$sample/sub/two.com"
echo plain >"$sample/plain.txt"
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "stopped: completed, 3 files, 2 detections" "$scratch/watch.out" ||
  fail "no completed end: $(cat "$scratch/watch.out")"
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined
[ "$(ls "$qtn_dir" | grep -c '\.qtn$')" = 2 ] || fail "two backups expected: $(ls -la "$qtn_dir")"

ctl quarantine list || fail "list: $ctl_out"
before=$(sort <<<"$ctl_out")
for f in "$sample/one.com" "$sample/sub/two.com"; do
  grep -qF "  vm=$host_vm  $f  Eicar_test_file" <<<"$before" || fail "$f not listed: $before"
done

rm -f "$work/ipc/events.journal" "$work/ipc/events.journal.1"
ctl quarantine list || fail "list without a journal: $ctl_out"
after=$(sort <<<"$ctl_out")
[ "$after" = "$before" ] || fail "the listing changed with the journal gone:
$before
----
$after"

id=$(grep -F "$sample/one.com" <<<"$after" | cut -d' ' -f1)
ctl quarantine restore "$id" || fail "restore: $ctl_out"
ctl quarantine list || fail "list after a restore: $ctl_out"
[ "$(grep -c . <<<"$ctl_out")" = 1 ] && grep -qF "$sample/sub/two.com" <<<"$ctl_out" ||
  fail "the restored file is still listed or the other is not: $ctl_out"
real_stop
echo "PASS $case_name"
