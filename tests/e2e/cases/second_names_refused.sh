#!/usr/bin/env bash
# No file of the working folder is written through a second name, and a start whose pid
# file could not be written fails. A hard link planted as zv_am.shm once had the monitor
# zero and grow the file it named to a state file; one planted as zv_am.pid was refused,
# but the start said 0 and the daemon ran on without a pid file (so the README's start
# wait, which reads that file, reported a failure while the daemon ran). Now either ends
# the start with exit status 1 and one line that names the file and why, the file linked
# stays as it was, and no daemon is left running; -n refuses the state file's second name
# too. Once the link is gone, the daemon starts as before.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
base=/var/opt/zv_agent/am # as the daemon sees it
victim=$scratch/var/opt/zv_agent/victim
text="root's own thirty bytes of text"
export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
real_refusals
# no_daemon WHAT   no daemon of this case runs (bounded wait: the refused monitor ends
#   just after it has said why)
no_daemon() {
  local i limit
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 20; i++)); do
    [ -n "$(zv_leftover_daemons ZV_CASE_RUN "$scratch")" ] || return 0
    sleep 0.05
  done
  refused_fail "$1: a daemon is left running: $(zv_leftover_daemons ZV_CASE_RUN "$scratch")"
}

# row: the name planted | the start's line after "zv_am: the monitor did not start: "
rows=(
  "zv_am.shm|its state file $base/zv_am.shm could not be set up: a file with more than one name; see $base/zv_am.log"
  "zv_am.pid|its pid file $base/zv_am.pid could not be written: a file with more than one name; see $base/zv_am.log"
)
for row in "${rows[@]}"; do
  name=${row%%|*}
  why=${row#*|}
  printf '%s' "$text" >"$victim"
  rm -f "$work/zv_am.shm" "$work/zv_am.pid"
  ln "$victim" "$work/$name"
  : >"$log"
  rc=0
  timeout "$(zv_load_bound 60)" "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am -P 1 \
    >"$scratch/start.out" 2>&1 || rc=$?
  [ $rc = 1 ] || refused_fail "$name: status $rc: $(cat "$scratch/start.out")"
  [ "$(grep -cF "zv_am: the monitor did not start" "$scratch/start.out")" = 1 ] &&
    grep -qxF "zv_am: the monitor did not start: $why" "$scratch/start.out" ||
    refused_fail "$name: said: $(cat "$scratch/start.out")"
  no_daemon "$name"
  [ "$(cat "$victim")" = "$text" ] || fail "$name: the linked file was written: $(od -c "$victim" | head -n 3)"
  [ "$(stat -c %h "$victim")" = 2 ] || fail "$name: the planted name was removed"
  [ "$name" = zv_am.pid ] || [ ! -e "$pidfile" ] || fail "$name: a pid file after a failed start"
  grep -qF "failed: a file with more than one name" "$log" || fail "$name: the log says no reason"
done

# A worker alone (-n) refuses the state file's second name as well.
rm -f "$work/zv_am.pid"
ln -f "$victim" "$work/zv_am.shm"
: >"$log"
rc=0
timeout "$(zv_load_bound 60)" "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am -n -P 1 \
  >"$scratch/alone.out" 2>&1 || rc=$?
[ $rc = 1 ] || refused_fail "-n: status $rc: $(cat "$scratch/alone.out")"
grep -qF "Open $base/zv_am.shm failed: a file with more than one name(31)" "$log" "$scratch/alone.out" ||
  fail "-n: no reason: $(cat "$scratch/alone.out")"
[ "$(cat "$victim")" = "$text" ] || fail "-n: the linked file was written"

# Without the second names the daemon starts and stops as before.
rm -f "$work/zv_am.shm"
real_start
ctl status || fail "status: $ctl_out"
real_stop
[ "$(cat "$victim")" = "$text" ] || fail "the linked file was written"
echo "PASS $case_name"
