#!/usr/bin/env bash
# timeout: 180
# The whole daemon: a watch whose worker is restarted (a global configuration with a new
# thread-pool mode) is said to have ended, never to have been cut (it was called cut when
# the new worker answered the ping); and of two `zvamctl stop` the second, while the
# daemon stops, says "the daemon is already stopping", exit 0 (it said the daemon was
# unreachable, "No such file or directory", exit 3).
. "$(dirname "$0")/../zv_am_real.sh"

socket=$(zv_socket_file "$scratch")
mark=$scratch/var/opt/zv_agent/am/ipc/zvam.stopping

real_setup
real_start
real_am_on

# A watch, then the restart of its worker.
"$zvamctl" -s "$socket" watch >"$scratch/watch.out" 2>"$scratch/watch.err" &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
old_worker=$(zv_last_worker "$log")
real_am_on '"ThreadPoolMode": 2,'
zv_wait_gone "$watcher" 60 || fail "the watch did not end with its worker"
rc=0
wait "$watcher" || rc=$?
[ "$rc" = 1 ] || fail "watch exited $rc: $(cat "$scratch/watch.err")"
grep -qF "zvamctl: the daemon ended the watch" "$scratch/watch.err" ||
  fail "the watch's end not said: $(cat "$scratch/watch.err")"
grep -qF "cut" "$scratch/watch.err" && fail "a restart called a cut: $(cat "$scratch/watch.err")"

# The new worker serves the channel.
limit=$(zv_load_bound 60)
for ((i = 0; i < limit * 10; i++)); do
  worker=$(zv_last_worker "$log")
  [ "$worker" != "$old_worker" ] && ctl status && break
  sleep 0.1
done
[ "$worker" != "$old_worker" ] || fail "no new worker"
ctl status || fail "the new worker does not answer: $ctl_out"

# Two stops, the second while the daemon stops: the worker is held (SIGSTOP) as soon as
# its stop's mark appears and its channel has gone, so that it is alive, stopping,
# whatever the machine's speed (held between the two, it would hold the second stop's
# connection unanswered).
rm -f "$scratch/held" "$scratch/marked"
(
  while kill -0 "$worker" 2>/dev/null; do
    if [ -e "$mark" ] && [ ! -S "$socket" ]; then
      : >"$scratch/marked"
      # Held only when it is seen stopped: a worker that has ended already (a zombie
      # takes the signal too) is not stopping any more.
      kill -STOP "$worker" 2>/dev/null || exit 0
      for ((i = 0; i < 400; i++)); do
        case $(zv_proc_field "$worker" 0) in
        T | t) : >"$scratch/held"; exit 0 ;;
        '' | Z | X) exit 0 ;;
        esac
        sleep 0.005
      done
      kill -CONT "$worker" 2>/dev/null || true
      exit 0
    fi
    sleep 0.002
  done
) &
holder=$!
"$zvamctl" -s "$socket" stop >"$scratch/stop1.out" 2>&1 &
first=$!
real_bg+=("$first")
wait "$holder" || true
if [ -e "$scratch/held" ]; then
  rc=0
  ctl stop || rc=$?
  # The monitor may have ended the held worker meanwhile (it stopped answering).
  kill -CONT "$worker" 2>/dev/null || true
  [ "$rc" = 0 ] || fail "second stop exited $rc: $ctl_out"
  [ "$ctl_out" = "the daemon is already stopping" ] || fail "second stop: $ctl_out"
else
  [ -e "$scratch/marked" ] || fail "the worker ended without a stop mark"
  echo "the worker ended before it could be held: the second stop not tried"
fi
rc=0
wait "$first" || rc=$?
[ "$rc" = 0 ] || fail "first stop exited $rc: $(cat "$scratch/stop1.out")"
[ "$(cat "$scratch/stop1.out")" = "the daemon is stopping" ] || fail "first stop: $(cat "$scratch/stop1.out")"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
# A daemon that has ended is unreachable, its mark no longer held.
rc=0
ctl stop || rc=$?
[ "$rc" = 3 ] || fail "stop of an ended daemon exited $rc: $ctl_out"
grep -qF "stopping" <<<"$ctl_out" && fail "an ended daemon said to be stopping: $ctl_out"
echo "PASS $case_name"
