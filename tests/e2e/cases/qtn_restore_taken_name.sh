#!/usr/bin/env bash
# A new file stands at the quarantined file's former path: `zvamctl quarantine restore`
# refuses in plain words, the new file keeps its data, the entry stays; once the name
# is free the same restore succeeds.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
qtn_user_run sh -c "echo 'new work' >'$user_file'" || fail "the user cannot write"
qtn_restore_refused "a file already stands at the former path"
[ "$(cat "$user_file")" = "new work" ] || fail "the new file changed"
[ "$(ls -A "$user_dir")" = t.com ] || fail "something was left beside it: $(ls -A "$user_dir")"
rm -f "$user_file"
ctl quarantine restore "$qtn_id" || fail "restore of a free name: $ctl_out"
cmp -s "$user_file" <(test_file_text) || fail "the restored file differs"
[ "$(stat -c %u:%g "$user_file")" = "$qtn_uid:$qtn_gid" ] || fail "owner $(stat -c %u:%g "$user_file")"
[ ! -e "$qtn_dir/$qtn_id.qtn" ] || fail "the backup stayed after the restore"
real_stop
echo "PASS $case_name"
