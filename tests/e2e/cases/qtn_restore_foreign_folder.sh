#!/usr/bin/env bash
# Restore writes a file only into a folder of root's or of the file's own owner. The
# quarantined file of uid 4242 has its former folder replaced by a private folder of
# uid 5555: `zvamctl quarantine restore` refuses in plain words, writes nothing there and
# keeps the backup; once the folder is root's the same restore succeeds, with the file's
# own owner and group.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
rm -rf "$user_dir"
mkdir -m 0700 "$user_dir"
chown 5555:5555 "$user_dir"
qtn_restore_refused "the folder of the former path belongs to another user"
[ -z "$(ls -A "$user_dir")" ] || fail "something was written into the other user's folder: $(ls -A "$user_dir")"
zv_wait_for "$log" "ERROR restore target [$user_file] refused: its folder belongs to uid 5555, neither root nor the file's owner $qtn_uid" 10 ||
  fail "no refusal in the log"
chown 0:0 "$user_dir"
ctl quarantine restore "$qtn_id" || fail "restore into root's folder: $ctl_out"
cmp -s "$user_file" <(test_file_text) || fail "the restored file differs"
[ "$(stat -c %u:%g "$user_file")" = "$qtn_uid:$qtn_gid" ] || fail "owner $(stat -c %u:%g "$user_file")"
real_stop
echo "PASS $case_name"
