#!/usr/bin/env bash
# Root keeps secret.conf (0644) in its private folder R inside a user's folder, and an
# empty folder P of its own (0755) beside it. `zvamctl scan -- …/R/secret.conf`
# quarantines the file. The user, who may rename the entries of its own folder, puts P
# at R's name (mv R R2; mv P R): `zvamctl quarantine restore` refuses in plain words,
# writes nothing into the folder now at the path, and keeps the copy, so the user never
# reads the secret. Once the user puts R back, the same restore writes into the folder
# the file left, with root as its owner.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"
. "$(dirname "$0")/../zv_am_act.sh"

command -v setpriv >/dev/null 2>&1 || { echo "setpriv not available: skipped"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
real_setup
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined # made by the daemon
chmod 0755 "$scratch" "$scratch/var" "$scratch/var/opt" "$scratch/var/opt/zv_agent" \
  "$scratch/var/opt/zv_agent/guests" "$scratch/var/opt/zv_agent/guests/$host_vm"
user_dir=$scratch/home/user
mkdir -p "$user_dir"
chown $qtn_uid:$qtn_gid "$user_dir"
chmod 0755 "$scratch/home" "$user_dir"
root_dir=$user_dir/R
other_dir=$user_dir/P
mkdir -m 0700 "$root_dir"
mkdir -m 0755 "$other_dir"
secret=$root_dir/secret.conf
test_file_text >"$secret"
chmod 0644 "$secret"
real_start
real_am_on
act_config 3 # a manual scan of $scratch/home that quarantines
ctl scan -- "$secret" || true # a detected file exits 1
grep -qF "action quarantine done" <<<"$ctl_out" || fail "scan: $ctl_out"
zv_until 60 0.1 qtn_stored "$secret" || fail "root's file was not quarantined: $(ls -la "$qtn_dir" "$root_dir")"

qtn_user_run mv "$root_dir" "$user_dir/R2" || fail "the user cannot rename R"
qtn_user_run mv "$other_dir" "$root_dir" || fail "the user cannot rename P"
qtn_restore_refused "the former path no longer leads to the folder the file left"
[ -z "$(ls -A "$root_dir")" ] || fail "written into root's other folder: $(ls -la "$root_dir")"
if qtn_user_run cat "$secret" >/dev/null 2>&1; then
  fail "the user reads root's file"
fi
zv_wait_for "$log" "ERROR restore target [$secret] refused: its folder is not the one the file left, and folder $user_dir/R can be renamed by a user other than root or the file's owner in $user_dir (uid $qtn_uid, mode 0755)" 10 ||
  fail "no refusal in the log"

qtn_user_run mv "$root_dir" "$other_dir" || fail "the user cannot rename R back to P"
qtn_user_run mv "$user_dir/R2" "$root_dir" || fail "the user cannot rename R2 back to R"
ctl quarantine restore "$qtn_id" || fail "restore into the folder the file left: $ctl_out"
cmp -s "$secret" <(test_file_text) || fail "the restored file differs"
[ "$(stat -c %u:%g:%a "$secret")" = 0:0:644 ] || fail "owner and mode $(stat -c %u:%g:%a "$secret")"
[ ! -e "$qtn_dir/$qtn_id.qtn" ] || fail "the copy stayed after the restore"
real_stop
echo "PASS $case_name"
