#!/usr/bin/env bash
# A backup and its record copied under another id (by whoever could write the store)
# are refused in plain words under that id; the original id restores.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
orig_id=$qtn_id
cp -p "$qtn_dir/$orig_id.qtn" "$qtn_dir/zzzzzz.qtn"
cp -p "$qtn_dir/$orig_id.inf" "$qtn_dir/zzzzzz.inf"
qtn_id=zzzzzz
qtn_restore_refused "the record beside the copy belongs to another quarantined file"
[ ! -e "$user_file" ] || fail "a file was written at the former path"
ctl quarantine restore "$orig_id" || fail "restore of the original id: $ctl_out"
cmp -s "$user_file" <(test_file_text) || fail "the restored file differs"
real_stop
echo "PASS $case_name"
