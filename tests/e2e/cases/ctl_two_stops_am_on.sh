#!/usr/bin/env bash
# timeout: 420
# The whole daemon with feature AM on: two `zvamctl stop` at once, a few rounds, each
# says "the daemon is stopping" or "the daemon is already stopping", exit 0 (the second
# said "the daemon closed the connection: Broken pipe", exit 3, or "am_stop_process
# refused: the daemon is stopping", exit 1). Then a stop after the worker has ended while
# its monitor has not (held with SIGSTOP from before the first stop): the daemon
# is still stopping ("the daemon is already stopping", exit 0; it said the daemon was
# unreachable, exit 3), and once the monitor has ended it is not.
. "$(dirname "$0")/../zv_am_real.sh"

socket=$(zv_socket_file "$scratch")
mark=$work/ipc/zvam.stopping
rounds=${ZV_TWO_STOPS_ROUNDS:-3}

real_setup

# real_round_start   the daemon anew with feature AM on, in a log of its own (the waits
#   for its modules look at this start's lines only)
real_round_start() {
  [ ! -f "$log" ] || mv "$log" "$log.$1"
  real_start
  real_am_on
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "round $1: no worker"
}

# real_round_end   waits until the monitor and the worker have ended
real_round_end() {
  zv_wait_gone "$monitor" 30 || fail "round $1: the monitor still runs"
  zv_wait_gone "$worker" 10 || fail "round $1: the worker still runs"
  monitor=""
}

for ((round = 1; round <= rounds; round++)); do
  real_round_start "$round"
  limit=$(zv_load_bound 60)
  timeout "$limit" "$zvamctl" -s "$socket" stop >"$scratch/stop1.out" 2>&1 &
  first=$!
  timeout "$limit" "$zvamctl" -s "$socket" stop >"$scratch/stop2.out" 2>&1 &
  second=$!
  real_bg+=("$first" "$second")
  rc1=0 rc2=0
  wait "$first" || rc1=$?
  wait "$second" || rc2=$?
  out1=$(cat "$scratch/stop1.out") out2=$(cat "$scratch/stop2.out")
  echo "round $round: [$rc1] $out1 / [$rc2] $out2"
  # Each stop that reached the daemon while it ran or stopped says so, exit 0; on a busy
  # machine one may start only once the daemon has ended, and is told it has stopped.
  late="zvamctl: the daemon is unreachable: it has stopped (a stop was asked for, and it has ended)"
  for said in "$rc1 $out1" "$rc2 $out2"; do
    case $said in
    "0 the daemon is stopping" | "0 the daemon is already stopping" | "3 $late") ;;
    *) fail "round $round: stops exited $rc1 ($out1) and $rc2 ($out2)" ;;
    esac
  done
  [ "$out1" = "the daemon is stopping" ] || [ "$out2" = "the daemon is stopping" ] ||
    fail "round $round: neither stop was taken"
  real_round_end "$round"
done

# The worker ends, its monitor is held: a stop then still finds the daemon stopping. The
# monitor is held (SIGSTOP) before the first stop: it only waits for its worker, whose stop
# neither asks nor waits for it, and held so it cannot end before the case has looked.
round=held
real_round_start "$round"
zv_hold "$monitor" || fail "the monitor could not be held"
ctl stop || fail "first stop: $ctl_out"
[ "$ctl_out" = "the daemon is stopping" ] || fail "first stop: $ctl_out"
# The worker ends (a zombie its held monitor cannot reap): its lock is gone.
worker_ended() { state=$(zv_proc_field "$worker" 0); [ -z "$state" ] || [ "$state" = Z ]; }
zv_until 30 0.05 worker_ended || { kill -CONT "$monitor"; fail "the worker did not end (state $state)"; }
[ -e "$mark" ] || { kill -CONT "$monitor"; fail "the worker left no stop mark"; }
rc=0
ctl stop || rc=$?
out=$ctl_out
rc_status=0
ctl status || rc_status=$?
status_out=$ctl_out
kill -CONT "$monitor"
[ "$rc" = 0 ] || fail "a stop while the monitor ends exited $rc: $out"
[ "$out" = "the daemon is already stopping" ] || fail "a stop while the monitor ends: $out"
[ "$rc_status" = 3 ] && grep -qF "it is stopping" <<<"$status_out" ||
  fail "status while the monitor ends exited $rc_status: $status_out"
real_round_end "$round"
# A daemon that has ended is not stopping.
rc=0
ctl stop || rc=$?
[ "$rc" = 3 ] || fail "stop of an ended daemon exited $rc: $ctl_out"
grep -qF "stopping" <<<"$ctl_out" && fail "an ended daemon said to be stopping: $ctl_out"
echo "PASS $case_name"
