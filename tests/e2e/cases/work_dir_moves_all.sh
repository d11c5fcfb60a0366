#!/usr/bin/env bash
# timeout: 240
# `-d FOLDER` moves the working folder and every file in it, for the monitor and the worker
# alike. It once moved only what the worker opened in its current folder: the monitor
# logged, and both took their state file, in the default folder; without that folder a
# start failed "see /var/opt/zv_agent/am/zv_am.log", a log that could not exist, and
# `-n -d FOLDER` failed on the default folder's state file. Here, with the default folder
# there and without it: a daemon and a worker started with -n run on FOLDER alone, `-s`
# reads the folder set before it, and a start that fails names the log that holds why
# (or says that none could be written, and why).
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
folder=/var/opt/zv_agent/other # as the daemon sees it
moved=$scratch$folder          # the same from here
default=$work
mkdir -p "$moved"
cp "$default/feature_set_mapping.cfg" "$default/zv_am.ini" "$moved/"
sock=$moved/ipc/zvam.sock
log=$moved/zv_am.log # what `fail` shows
pidfile=$moved/zv_am.pid
# ctl talks to the channel of the moved folder.
zv_socket_file() { echo "$sock"; }
export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}

# inside AWAY COMMAND...   COMMAND in the private root; with AWAY=away the default working
#   folder is not there (the helper makes it anew at each call: it is removed first).
inside() {
  local away=$1
  shift
  "$zv_root_helper" "$scratch" /bin/sh -c '
    if [ "$1" = away ]; then rmdir /var/opt/zv_agent/am || exit 97; fi
    shift
    exec "$@"
  ' inside "$away" "$@"
}
# no_daemon_files   the default folder holds none of the files that follow -d
no_daemon_files() {
  local name
  for name in zv_am.log zv_am.pid zv_am.shm ipc zv_agent.version modules.dmp; do
    [ ! -e "$default/$name" ] || fail "$1: $default/$name was written"
  done
}
# wait_socket PID   bounded wait for the moved folder's socket while PID runs
wait_socket() {
  local pid=$1 limit i
  limit=$(zv_load_bound 30)
  for ((i = 0; i < limit * 20; i++)); do
    [ -S "$sock" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "zv_am (pid $pid) ended before its socket appeared"
    sleep 0.05
  done
  fail "no socket $sock within $limit s"
}

mv "$default" "$scratch/am.kept"
for away in here away; do
  rm -rf "$default"
  if [ $away = here ]; then cp -a "$scratch/am.kept" "$default"; fi

  # The daemon: monitor and worker on the moved folder.
  rc=0
  inside $away /opt/zv_agent/zv_am -P 1 -d "$folder" >"$scratch/start.out" 2>&1 || rc=$?
  [ $rc = 0 ] || fail "$away: start -d: status $rc: $(cat "$scratch/start.out")"
  # The start returns once the monitor has claimed its pid file.
  monitor=$(tr -d '\n' <"$pidfile" 2>/dev/null) || fail "$away: no pid file in $folder"
  real_watchdog "$monitor"
  wait_socket "$monitor"
  ctl status || fail "$away: status: $ctl_out"
  grep -qF "[zv_am-M/2] | [DAEMON] do_daemon is doing $folder/zv_am.log" "$log" ||
    fail "$away: the monitor does not log in $folder"
  grep -qF "using parameter dir = $folder/" "$log" || fail "$away: the worker does not log in $folder"
  [ "$(stat -c %s "$moved/zv_am.shm")" = 164 ] || fail "$away: no state file in $folder"
  if [ $away = here ]; then
    no_daemon_files "$away"
  else
    [ ! -e "$default" ] || fail "the default folder was made"
  fi

  # -s reads the states of the folder set before it, beside the running daemon.
  rc=0
  inside $away /opt/zv_agent/zv_am -d "$folder" -s x >"$scratch/stats.out" 2>"$scratch/stats.err" || rc=$?
  [ $rc = 0 ] || fail "$away: -d -s: status $rc: $(cat "$scratch/stats.err")"
  grep -qxF "Init shared memory successfully" "$scratch/stats.out" || fail "$away: -s said: $(cat "$scratch/stats.out")"
  grep -qxF "Restart reason (0) count:" "$scratch/stats.out" || fail "$away: -s said: $(cat "$scratch/stats.out")"
  # (every start notes the fixed paths on standard error first)
  ! grep -vF "[KESPPrefix] Mode -> " "$scratch/stats.err" || fail "$away: -s on standard error: $(cat "$scratch/stats.err")"
  # The default folder has no daemon's states: said, nothing made, status 1.
  rc=0
  inside $away /opt/zv_agent/zv_am -s x -d "$folder" >"$scratch/stats.out" 2>"$scratch/stats.err" || rc=$?
  [ $rc = 1 ] || fail "$away: -s of the default folder: status $rc: $(cat "$scratch/stats.out")"
  grep -qF "Open /var/opt/zv_agent/am/zv_am.shm failed: No such file or directory(2)" "$scratch/stats.err" ||
    fail "$away: -s of the default folder said: $(cat "$scratch/stats.err")"
  grep -qF "zv_am: no states to print: no zv_am daemon has run on the working folder /var/opt/zv_agent/am/" \
    "$scratch/stats.err" || fail "$away: -s of the default folder said: $(cat "$scratch/stats.err")"
  grep -qF "successfully" "$scratch/stats.out" && fail "$away: -s said: $(cat "$scratch/stats.out")"
  if [ $away = here ]; then no_daemon_files "$away -s"; fi

  real_stop
  [ ! -e "$pidfile" ] || fail "$away: pid file left in $folder"
  if [ $away = away ]; then [ ! -e "$default" ] || fail "the default folder was made"; fi

  # A worker alone (-n) on the moved folder.
  rm -f "$moved/zv_am.shm"
  : >"$log"
  (exec "$zv_root_helper" "$scratch" /bin/sh -c '
    if [ "$1" = away ]; then rmdir /var/opt/zv_agent/am || exit 97; fi
    shift
    exec /opt/zv_agent/zv_am "$@"' inside $away -n -P 1 -d "$folder") >"$scratch/alone.out" 2>&1 &
  alone=$!
  real_bg+=("$alone")
  wait_socket "$alone"
  ctl status || fail "$away: -n status: $ctl_out"
  [ "$(stat -c %s "$moved/zv_am.shm")" = 164 ] || fail "$away: -n: no state file in $folder"
  grep -qF "using parameter dir = $folder/" "$log" || fail "$away: -n: the worker does not log in $folder"
  kill -INT "$alone"
  rc=0
  wait "$alone" || rc=$?
  [ $rc = 0 ] || fail "$away: -n -d: status $rc: $(cat "$scratch/alone.out")"
  if [ $away = here ]; then no_daemon_files "$away -n"; else [ ! -e "$default" ] || fail "-n made the default folder"; fi

  # A start that fails names the log that holds why: a folder planted at the state file.
  rm -f "$moved/zv_am.shm"
  mkdir "$moved/zv_am.shm"
  : >"$log"
  rc=0
  inside $away /opt/zv_agent/zv_am -P 1 -d "$folder" >"$scratch/failed.out" 2>&1 || rc=$?
  [ $rc = 1 ] || fail "$away: a start without a state file: status $rc: $(cat "$scratch/failed.out")"
  said=$(grep -F "zv_am: the monitor did not start" "$scratch/failed.out") ||
    fail "$away: the failed start said: $(cat "$scratch/failed.out")"
  [ "$said" = "zv_am: the monitor did not start: its state file $folder/zv_am.shm could not be set up: Is a directory; see $folder/zv_am.log" ] ||
    fail "$away: the failed start said: $said"
  named=${said##*; see }
  grep -qF "[DAEMON] Open $folder/zv_am.shm failed: Is a directory(21)" "$scratch$named" ||
    fail "$away: the log named holds no reason: $(cat "$scratch$named" 2>&1)"
  [ ! -e "$pidfile" ] || fail "$away: a pid file after a failed start"
  grep -qF "pid file" "$scratch/failed.out" && fail "$away: the failed start said: $(cat "$scratch/failed.out")"
  # ... and when no log can be written, says so and why.
  rm -f "$log"
  mkdir "$log"
  rc=0
  inside $away /opt/zv_agent/zv_am -P 1 -d "$folder" >"$scratch/failed.out" 2>&1 || rc=$?
  [ $rc = 1 ] || fail "$away: a start without a state file nor a log: status $rc: $(cat "$scratch/failed.out")"
  grep -qxF "zv_am: the monitor did not start: its state file $folder/zv_am.shm could not be set up: Is a directory; its log $folder/zv_am.log could not be opened: not a regular file" \
    "$scratch/failed.out" || fail "$away: the failed start without a log said: $(cat "$scratch/failed.out")"
  rmdir "$log" "$moved/zv_am.shm"
  if [ $away = here ]; then no_daemon_files "$away: failed start"; else [ ! -e "$default" ] || fail "a failed start made the default folder"; fi
done
echo "PASS $case_name"
