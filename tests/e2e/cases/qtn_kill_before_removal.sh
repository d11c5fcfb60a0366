#!/usr/bin/env bash
# timeout: 300
# The worker killed (SIGKILL) after the quarantine record of a user's file was finished
# and before the file was removed: right before the last sync of the store's folder (its
# second: the first makes the marker of the removal durable), or right before the
# unlinkat of the file (strace's fault injection stops it there). The daemon started
# again rolls that quarantine back as an unfinished one:
# the file stays in place as it was, and neither its backup nor its record stays, so
# `zvamctl quarantine list` does not name it as quarantined. The file is then
# quarantined and restored as ever.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"
. "$(dirname "$0")/../zv_am_act.sh"

command -v strace >/dev/null 2>&1 || { echo "strace not available: skipped"; exit 77; }
command -v setpriv >/dev/null 2>&1 || { echo "setpriv not available: skipped"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
real_setup
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined
qtn_dir_inside=/var/opt/zv_agent/guests/$host_vm/quarantined # as the daemon sees it
mkdir -p "$qtn_dir" # the store's folder, named to strace before the first quarantine
chmod 0755 "$scratch"
user_dir=$scratch/home/user/docs
mkdir -p "$user_dir"
chown -R $qtn_uid:$qtn_gid "$scratch/home/user"
chmod 0755 "$scratch/home"
real_start
real_am_on
act_config 3 # a manual scan of $scratch/home that quarantines

# state FILE   what the rolled-back quarantine must leave as it was
state() { printf '%s %s\n' "$(sha256sum <"$1")" "$(stat -c '%i %s %u:%g %a %Y' "$1")"; }

# killed_at N SYSCALL[@K] PATH...   quarantines file N and kills the worker on its
#   first (K-th) SYSCALL on one of PATHs (strace -P: a path, or a descriptor of a folder
#   there)
killed_at() {
  local n=$1 syscall=${2%@*} when=1 file=$user_dir/t$1.com worker from i before p
  [[ $2 != *@* ]] || when=${2#*@}
  shift 2
  local paths=()
  for p in "$@"; do paths+=(-P "$p"); done
  qtn_user_run sh -c "cat >'$file'" < <(test_file_text) || fail "the user cannot write"
  before=$(state "$file")
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  from=$(wc -l <"$log")
  strace -f -p "$worker" "${paths[@]}" -e trace="$syscall" -e inject="$syscall":signal=KILL:when="$when" \
    -o "$scratch/strace.$n" 2>"$scratch/strace.$n.err" &
  real_bg+=("$!")
  # strace says "attached" once it holds every thread of the worker.
  zv_wait_for "$scratch/strace.$n.err" "Process $worker attached" 10 ||
    fail "strace did not attach: $(cat "$scratch/strace.$n.err")"
  timeout "$(zv_load_bound 60)" "$zvamctl" -s "$(zv_socket_file "$scratch")" scan -- "$file" >/dev/null 2>&1 || true
  zv_wait_gone "$worker" 30 || fail "the worker was not killed at $syscall"
  grep -qF "+++ killed by SIGKILL +++" "$scratch/strace.$n" || fail "not killed by the injection: $(tail -n 5 "$scratch/strace.$n")"
  # A worker killed so ends its monitor: the daemon is started again, and its start
  # rolls the quarantine back.
  zv_wait_gone "$monitor" 30 || fail "the monitor still runs after its worker was killed"
  monitor=""
  rm -f "$(zv_socket_file "$scratch")" # the killed worker's, left behind
  real_start
  real_am_on
  act_config 3
  zv_wait_since "$log" $((from - 1)) "rolled back at start: $file still holds the file it was made of" 60 ||
    fail "no roll-back at the start after a kill at $syscall: $(ls -la "$qtn_dir")"
  [ "$(state "$file")" = "$before" ] || fail "the file changed: $(state "$file") was $before"
  [ -z "$(cd "$qtn_dir" && ls -- *.qtn *.inf 2>/dev/null)" ] || fail "left in the store: $(ls -la "$qtn_dir")"
  ctl quarantine list || fail "quarantine list after the restart: $ctl_out"
  ! grep -qF "$file" <<<"$ctl_out" || fail "$file listed as quarantined while in place: $ctl_out"
}

killed_at 1 fsync@2 "$qtn_dir" "$qtn_dir_inside"
killed_at 2 unlinkat "$user_dir"

# Quarantined and restored as ever once nothing is killed.
ctl scan -- "$user_dir/t2.com" || true # a detected file exits 1
grep -qF "action quarantine done" <<<"$ctl_out" || fail "scan: $ctl_out"
zv_until 60 0.1 test ! -e "$user_dir/t2.com" || fail "not quarantined without a kill"
qtn_id=$(cd "$qtn_dir" && ls -- *.qtn 2>/dev/null | sed -n 1p)
qtn_id=${qtn_id%.qtn}
[ -n "$qtn_id" ] || fail "no backup: $(ls -la "$qtn_dir")"
ctl quarantine restore "$qtn_id" || fail "restore: $ctl_out"
cmp -s "$user_dir/t2.com" <(test_file_text) || fail "the restored file differs"
[ "$(stat -c %u:%g "$user_dir/t2.com")" = "$qtn_uid:$qtn_gid" ] || fail "owner $(stat -c %u:%g "$user_dir/t2.com")"
real_stop
echo "PASS $case_name"
