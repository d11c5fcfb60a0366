#!/usr/bin/env bash
# The owner of a quarantined file, given store folders made writable by others (an
# administrator's chmod), rewrites its backup with a backup of its own: another
# content, another target path inside. `zvamctl quarantine restore` refuses in plain
# words, writes nothing, and leaves the store's folders the daemon's alone again.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
[ -x "${ZV_QTN_ENCODE:-}" ] || fail "no backup encoder (ZV_QTN_ENCODE)"
victim=$scratch/etc-victim.conf
echo "root's settings" >"$victim"
vm_dir=$(dirname "$qtn_dir")
chmod 0777 "$vm_dir" "$qtn_dir"
# The forgery, made by the user with the engine's own format, of the user's content
# stored under another path.
forged_src=$user_dir/planted.conf
qtn_user_run sh -c "echo 'the user owns this now' >'$forged_src'" || fail "the user cannot write"
qtn_user_run "$ZV_QTN_ENCODE" "$forged_src" "$qtn_dir/forged.tmp" || fail "the user cannot encode"
qtn_user_run rm -f "$forged_src" || fail "the user cannot remove its source"
qtn_user_run mv -f "$qtn_dir/forged.tmp" "$qtn_dir/$qtn_id.qtn" || fail "the user cannot rewrite the backup"
[ "$(stat -c %u "$qtn_dir/$qtn_id.qtn")" = "$qtn_uid" ] || fail "the backup was not rewritten"
qtn_restore_refused "changed after it was stored"
[ ! -e "$user_file" ] || fail "a file was written at the former path"
[ ! -e "$forged_src" ] || fail "a file was written at the forged path"
[ "$(cat "$victim")" = "root's settings" ] || fail "another file changed"
for d in "$vm_dir" "$qtn_dir"; do
  [ "$(stat -c %u:%a "$d")" = 0:700 ] || fail "store folder $d left $(stat -c %u:%a "$d")"
done
real_stop
echo "PASS $case_name"
