#!/usr/bin/env bash
# timeout: 300
# A finished quarantine stays finished at the next start, whatever the owner of the file
# puts at its former path: the user kept a second link of a detected file, root's scan
# quarantines the file ("done", the name removed), the user links the kept file back at
# the name, and the daemon is started again: the backup and its record stay, and
# `zvamctl quarantine list` still names the file. A second finished quarantine whose
# folder the user removed is said nothing of at that start (no line at error level about
# the folder that is gone).
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"
. "$(dirname "$0")/../zv_am_act.sh"

command -v setpriv >/dev/null 2>&1 || { echo "setpriv not available: skipped"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
real_setup
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined
chmod 0755 "$scratch"
user_dir=$scratch/home/user/docs
gone_dir=$scratch/home/user/gone
mkdir -p "$user_dir" "$gone_dir"
chown -R $qtn_uid:$qtn_gid "$scratch/home/user"
chmod 0755 "$scratch/home"
real_start
real_am_on
act_config 3 # a manual scan of $scratch/home that quarantines

file=$user_dir/t1.com
other=$gone_dir/t2.com
qtn_user_run sh -c "cat >'$file'" < <(test_file_text) || fail "the user cannot write"
qtn_user_run sh -c "cat >'$other'" < <(test_file_text) || fail "the user cannot write"
qtn_user_run ln "$file" "$user_dir/kept" || fail "the user cannot link"
ctl scan -- "$file" || true # a detected file exits 1
grep -qF "action quarantine done" <<<"$ctl_out" || fail "scan of $file: $ctl_out"
ctl scan -- "$other" || true
grep -qF "action quarantine done" <<<"$ctl_out" || fail "scan of $other: $ctl_out"
both_gone() { [ ! -e "$file" ] && [ ! -e "$other" ]; }
zv_until 60 0.1 both_gone || fail "not quarantined: $(ls -la "$user_dir" "$gone_dir")"
backups=$(cd "$qtn_dir" && ls -- *.qtn *.inf 2>/dev/null | sort)
[ "$(wc -l <<<"$backups")" = 4 ] || fail "not two backups with their records: $backups"

# The user's steps: the kept file linked back at its name, the other folder removed.
qtn_user_run ln "$user_dir/kept" "$file" || fail "the user cannot link back"
qtn_user_run rmdir "$gone_dir" || fail "the user cannot remove $gone_dir"
before=$(sha256sum <"$file")

real_stop
from=$(($(wc -l <"$log") + 1))
real_start
real_am_on
# The store is opened as scan control starts.
started="Start module /opt/zv_agent/lib/libkesp_scanctrl.so successfully"
zv_wait_since "$log" $((from - 1)) "$started" 60 || fail "scan control did not start again"
! tail -n +"$from" "$log" | grep -F "rolled back at start" || fail "a finished quarantine was rolled back"
! tail -n +"$from" "$log" | grep -F "$gone_dir" || fail "the start spoke of the folder that is gone"
ctl quarantine list || fail "quarantine list after the restart: $ctl_out"
[ "$(cd "$qtn_dir" && ls -- *.qtn *.inf 2>/dev/null | sort)" = "$backups" ] ||
  fail "the store changed at the start: $(ls -la "$qtn_dir")"
grep -qF "$file" <<<"$ctl_out" || fail "$file no longer listed: $ctl_out"
grep -qF "$other" <<<"$ctl_out" || fail "$other no longer listed: $ctl_out"
[ "$(sha256sum <"$file")" = "$before" ] || fail "the file at the name changed"
real_stop
echo "PASS $case_name"
