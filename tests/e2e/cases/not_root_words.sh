#!/usr/bin/env bash
# A user other than root is kept off the daemon's channel and folders by their modes:
# zvamctl and zv_am say so beside the refusal they always gave ("the daemon is
# unreachable", "fail to write directory"; `zv_am -s` that it has no states to print),
# and the running daemon goes on. Root's answers stay as they were.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
ctl status || fail "status as root: $ctl_out"

# as_user COMMAND...   COMMAND in the private root as an unprivileged user; its output in
#   $user_out, its status back.
user_out=""
as_user() {
  local rc=0
  user_out=$(timeout "$(zv_load_bound 60)" "$zv_root_helper" "$scratch" setpriv --reuid=65534 --regid=65534 --clear-groups \
    --inh-caps=-all "$@" 2>&1) || rc=$?
  return $rc
}
if ! as_user /bin/true; then
  echo "no other user to run as here ($user_out): skipped"
  exit 77
fi

reason_ctl="(the daemon's channel and folders are root's: run zvamctl as root)"
reason_am="the daemon's folders and channel are root's: run zv_am as root"
rc=0
as_user /opt/zv_agent/zvamctl status || rc=$?
[ $rc = 3 ] || fail "zvamctl as another user: status $rc: $user_out"
grep -qF "zvamctl: the daemon is unreachable: " <<<"$user_out" || fail "zvamctl said: $user_out"
grep -qF "Permission denied $reason_ctl" <<<"$user_out" || fail "zvamctl said no reason: $user_out"

rc=0
as_user /opt/zv_agent/zv_am -n -P 1 || rc=$?
[ $rc = 1 ] || fail "zv_am as another user: status $rc: $user_out"
grep -qxF "fail to write directory /var/opt/zv_agent/am/, exit." <<<"$user_out" ||
  grep -qE "^fail to write directory /var/opt/zv_agent/am/?, exit\.$" <<<"$user_out" ||
  fail "zv_am said: $user_out"
grep -qxF "$reason_am" <<<"$user_out" || fail "zv_am said no reason: $user_out"

# The statistics option as another user: the running daemon's state file is root's. It
# once said "Permission denied", then "Deinit shared memory successfully", with status 0.
rc=0
as_user /opt/zv_agent/zv_am -s x || rc=$?
[ $rc = 1 ] || fail "zv_am -s as another user: status $rc: $user_out"
grep -qF "Open /var/opt/zv_agent/am/zv_am.shm failed: Permission denied(13)" <<<"$user_out" ||
  fail "zv_am -s said: $user_out"
grep -qxF "zv_am: no states to print: the state file of the working folder /var/opt/zv_agent/am/ cannot be read" \
  <<<"$user_out" || fail "zv_am -s said: $user_out"
grep -qxF "$reason_am" <<<"$user_out" || fail "zv_am -s said no reason: $user_out"
grep -qF "successfully" <<<"$user_out" && fail "zv_am -s said: $user_out"

# Root's own refusal of a folder it cannot use names no user.
rc=0
out=$(zv_run "$scratch" -n -P 1 -d /proc/zv_am_no_such_dir 2>&1) || rc=$?
[ $rc = 1 ] || fail "zv_am -d /proc/...: status $rc: $out"
grep -qF "fail to write directory /proc/zv_am_no_such_dir, exit." <<<"$out" || fail "zv_am said: $out"
grep -qF "root's" <<<"$out" && fail "root was told to be root: $out"

ctl status || fail "the daemon no longer answers root: $ctl_out"
real_stop
echo "PASS $case_name"
