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

# Two stops, the second while the daemon stops. The monitor is held (SIGSTOP) before the
# first: it only waits for its worker (waitpid), and the worker's stop neither asks nor
# waits for it, so that stop runs as ever; but a daemon whose monitor is held cannot end.
# Once the stop's mark is there and the channel gone, the daemon is stopping until the
# monitor is let go, whatever the machine's speed: the worker runs its stop or has ended
# (a zombie its held monitor cannot reap), and the mark names the monitor, which still
# runs. Besides, the worker is held too when it is seen stopping (the mark there, the
# channel gone) before it ends: the second stop then finds the mark's lock held (held
# between the two, it would hold the second stop's connection unanswered). That look
# catches the worker's last moments or not, as the machine goes: both roads must say
# "the daemon is already stopping", exit 0.
restarts=$(zv_count "$log" "Restart child process") kills=$(zv_count "$log" "Child process terminated")
zv_hold "$monitor" || fail "the monitor could not be held"
rm -f "$scratch/held"
(
  limit=$(zv_load_bound 2)
  while true; do
    case $(zv_proc_field "$worker" 0) in
    '' | Z | X) exit 0 ;;
    esac
    if [ -e "$mark" ] && [ ! -S "$socket" ]; then
      # Held only when it is seen stopped: a worker that has ended meanwhile (a zombie
      # takes the signal too) is not stopping any more.
      kill -STOP "$worker" 2>/dev/null || exit 0
      for ((i = 0; i < limit * 200; i++)); do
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
real_bg+=("$holder")
"$zvamctl" -s "$socket" stop >"$scratch/stop1.out" 2>&1 &
first=$!
real_bg+=("$first")
# The worker's stop leaves its mark and closes the channel whether or not it is held.
stopping_seen() { [ -e "$mark" ] && [ ! -S "$socket" ]; }
zv_until 60 0.05 stopping_seen ||
  fail "no stop mark with the channel closed: $(cat "$scratch/stop1.out")"
# The look ends once the worker is held or has ended, which its held monitor does not
# prevent; a worker not held ends its stop.
zv_wait_gone "$holder" 60 || fail "the worker neither ended nor was held"
wait "$holder" || true
if [ -e "$scratch/held" ]; then
  state=$(zv_proc_field "$worker" 0)
  [ "$state" = T ] || [ "$state" = t ] || fail "the held worker is in state $state"
  echo "the worker held in its stop"
else
  limit=$(zv_load_bound 60)
  for ((i = 0; i < limit * 20; i++)); do
    state=$(zv_proc_field "$worker" 0)
    [ "$state" = Z ] && break
    sleep 0.05
  done
  [ "$state" = Z ] || fail "the worker did not end (state $state)"
  echo "the worker ended, its monitor held"
fi
rc=0
ctl stop || rc=$?
out=$ctl_out
# Let go: the worker ends its stop, the monitor reaps it and ends.
[ ! -e "$scratch/held" ] || kill -CONT "$worker"
kill -CONT "$monitor"
[ "$rc" = 0 ] || fail "second stop exited $rc: $out"
[ "$out" = "the daemon is already stopping" ] || fail "second stop: $out"
rc=0
wait "$first" || rc=$?
[ "$rc" = 0 ] || fail "first stop exited $rc: $(cat "$scratch/stop1.out")"
[ "$(cat "$scratch/stop1.out")" = "the daemon is stopping" ] || fail "first stop: $(cat "$scratch/stop1.out")"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
# Held through its worker's stop, the monitor took the worker's end as a stop: it ended
# (its last line), and neither started another worker nor saw that one ended by a signal
# (a log rotated meanwhile only counts fewer lines).
grep -qF "Monitor process $monitor(" "$log" || fail "no end of the monitor in its log"
[ "$(zv_count "$log" "Restart child process")" -le "$restarts" ] || fail "the monitor restarted its worker"
[ "$(zv_count "$log" "Child process terminated")" -le "$kills" ] || fail "the worker's end was taken for a kill"
monitor=""
# A daemon that has ended is unreachable, its mark no longer held.
rc=0
ctl stop || rc=$?
[ "$rc" = 3 ] || fail "stop of an ended daemon exited $rc: $ctl_out"
grep -qF "stopping" <<<"$ctl_out" && fail "an ended daemon said to be stopping: $ctl_out"
echo "PASS $case_name"
