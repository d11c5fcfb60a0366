#!/usr/bin/env bash
# Shared steps of the quarantine-restore cases: a file of an ordinary user (uid 4242)
# quarantined by a manual scan, then the case's change, then a restore through zvamctl
# that must be refused in plain words with nothing written. Sourced after zv_am_real.sh.
#
#   qtn_user_run CMD...     CMD as the user (setpriv), its status back
#   qtn_quarantine_sample   daemon up, feature AM on, $user_file quarantined: sets
#                           $user_dir, $user_file, $qtn_dir, $qtn_id
#   qtn_restore_refused WORDS   the restore fails, says WORDS, and the backup stays
#   qtn_stored FILE         whether FILE has left for the store, its backup and record
#                           written there: sets $qtn_id from that look
qtn_uid=4242
qtn_gid=4243

qtn_user_run() {
  setpriv --reuid=$qtn_uid --regid=$qtn_gid --clear-groups -- "$@"
}

qtn_stored() {
  qtn_id=""
  [ ! -e "$1" ] || return 1
  qtn_id=$(cd "$qtn_dir" && ls -- *.qtn 2>/dev/null | sed -n 1p)
  qtn_id=${qtn_id%.qtn}
  [ -n "$qtn_id" ] && [ -s "$qtn_dir/$qtn_id.inf" ]
}

qtn_quarantine_sample() {
  local i
  command -v setpriv >/dev/null 2>&1 || { echo "setpriv not available: skipped"; exit 77; }
  [ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
  qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined # made by the daemon
  chmod 0755 "$scratch" "$scratch/var" "$scratch/var/opt" "$scratch/var/opt/zv_agent" \
    "$scratch/var/opt/zv_agent/guests" "$scratch/var/opt/zv_agent/guests/$host_vm"
  mkdir -p "$scratch/home/user/docs"
  chown -R $qtn_uid:$qtn_gid "$scratch/home/user"
  chmod 0755 "$scratch/home"
  user_dir=$scratch/home/user/docs
  user_file=$user_dir/t.com
  qtn_user_run sh -c "cat >'$user_file'" < <(test_file_text) || fail "the user cannot write"
  real_start
  real_am_on
  ctl scan "$user_dir" || fail "scan: $ctl_out"
  zv_until 60 0.1 qtn_stored "$user_file" || fail "the user's file was not quarantined: $(ls -la "$qtn_dir" "$user_dir")"
  # The store is root's alone: the user reaches neither the folder nor the backup.
  [ "$(stat -c %a "$qtn_dir")" = 700 ] || fail "quarantine folder mode $(stat -c %a "$qtn_dir")"
  [ "$(stat -c %u:%a "$qtn_dir/$qtn_id.qtn")" = 0:600 ] || fail "backup owner or mode"
  if qtn_user_run sh -c "echo x >>'$qtn_dir/$qtn_id.qtn'" 2>/dev/null; then
    fail "the user could write the backup"
  fi
}

qtn_restore_refused() {
  local words=$1
  if ctl quarantine restore "$qtn_id"; then
    fail "the restore was not refused: $ctl_out"
  fi
  case $ctl_out in
  *"$qtn_id not restored: "*"$words"*) ;;
  *) fail "no plain refusal: $ctl_out" ;;
  esac
  [ -f "$qtn_dir/$qtn_id.qtn" ] || fail "the backup went with a refused restore"
  [ -f "$qtn_dir/$qtn_id.inf" ] || fail "the record went with a refused restore"
}
