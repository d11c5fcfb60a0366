#!/usr/bin/env bash
# Restore takes the store's folders as the quarantine does before it reads anything:
# a link in place of quarantined/ and a VM folder of another user are refused in plain
# words with nothing written; folders opened to all by an administrator are made the
# daemon's alone again, and then the restore writes the stored file, not the content a
# user keeps trying to slip into the store while it runs.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
vm_dir=$(dirname "$qtn_dir")

# A link in place of quarantined/ (to a copy of it, so the backup would be found).
cp -a "$qtn_dir" "$vm_dir/elsewhere"
mv "$qtn_dir" "$vm_dir/quarantined.real"
ln -s elsewhere "$qtn_dir"
qtn_restore_refused "the quarantine folder is a link or belongs to another user"
[ ! -e "$user_file" ] || fail "written through the link"
rm "$qtn_dir"
rm -rf "$vm_dir/elsewhere"
mv "$vm_dir/quarantined.real" "$qtn_dir"

# The VM folder given to the user.
chown $qtn_uid:$qtn_gid "$vm_dir"
qtn_restore_refused "the quarantine folder is a link or belongs to another user"
[ ! -e "$user_file" ] || fail "written under a folder of the user's"
chown 0:0 "$vm_dir"

# Both folders opened to all; the user plants its own content under every name the
# restore could use, again and again, until the restore has ended.
chmod 0777 "$vm_dir" "$qtn_dir"
stop_flag=$scratch/stop-planting
qtn_user_run sh -c "echo 'the user owns this now' >'$user_dir/../planted'"
qtn_user_run sh -c "while [ ! -e '$stop_flag' ]; do
  for n in '$qtn_id.rst' '$qtn_id.rst.tmp' '$qtn_id'; do
    cp '$user_dir/../planted' '$qtn_dir/.p' 2>/dev/null && mv -f '$qtn_dir/.p' \"$qtn_dir/\$n\" 2>/dev/null
  done
done" &
planter=$!
real_bg+=("$planter")
ctl quarantine restore "$qtn_id" || fail "restore of an opened store: $ctl_out"
touch "$stop_flag"
wait "$planter" || true
cmp -s "$user_file" <(test_file_text) || fail "the restored file is not the stored one: $(head -c 80 "$user_file")"
[ "$(stat -c %u:%g "$user_file")" = "$qtn_uid:$qtn_gid" ] || fail "owner $(stat -c %u:%g "$user_file")"
for d in "$vm_dir" "$qtn_dir"; do
  [ "$(stat -c %u:%a "$d")" = 0:700 ] || fail "store folder $d left $(stat -c %u:%a "$d")"
done
real_stop
echo "PASS $case_name"
