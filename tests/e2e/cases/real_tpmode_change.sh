#!/usr/bin/env bash
# The whole daemon: a global configuration that changes the thread-pool mode restarts the
# worker once. The new worker starts in the new mode (the channel wrote it where a worker
# reads it at start before the daemon was told), takes the replayed configuration without
# another restart, loads feature AM's modules and stays up. A second start on the same root
# starts in that mode at once and restarts nothing. zvamctl says that the worker restarts,
# and only when it does.
# timeout: 180
. "$(dirname "$0")/../zv_am_real.sh"

# Quiet time over which a settled daemon must fork no further worker (the restarts this
# case guards against came within two seconds of each replay).
window=5

# lines_since FROM TEXT   lines after line FROM of the log that hold TEXT
lines_since() {
  tail -n +$(($1 + 1)) "$log" | grep -cF -- "$2" || true
}

# wait_since FROM TEXT SECONDS   waits until a line after line FROM holds TEXT
wait_since() {
  local from=$1 text=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    [ "$(lines_since "$from" "$text")" -gt 0 ] && return 0
    sleep 0.05
  done
  fail "no \"$text\" within ${limit}s"
}

# settled FROM   since line FROM: the worker runs in mode 2, took the replayed global
#   configuration, started feature AM's modules, and in a quiet window the monitor forked
#   no other worker and the worker stayed up.
settled() {
  local from=$1 worker entry lib i
  wait_since "$from" "kesp_thread_pool_mode=2" 30
  wait_since "$from" "[ZVAM] reload: global configuration sent again, rc=0" 30
  wait_since "$from" "cmd_handler - am_set_global_config()" 10
  for entry in "${zv_am_modules[@]}"; do
    lib=${entry%%:*}
    wait_since "$from" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30
  done
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  for ((i = 0; i < window * 10; i++)); do
    [ "$(lines_since "$from" "[DAEMON] fork child process ")" -le 1 ] ||
      fail "the worker was restarted again"
    kill -0 "$worker" 2>/dev/null || fail "the worker $worker ended"
    sleep 0.1
  done
  [ "$(lines_since "$from" "Too many restarts")" = 0 ] || fail "the monitor gave up"
  ctl status || fail "status: $ctl_out"
  grep -qF "anti-malware scan: none" <<<"$ctl_out" || fail "status: $ctl_out"
}

real_setup
real_start
real_am_on '"ThreadPoolMode": 2,'
restart_words="the worker restarts to take thread-pool mode 2: the daemon is unreachable until the new worker is up (a few seconds)"
grep -qxF "$restart_words" <<<"$ctl_out" || fail "zvamctl did not say that the worker restarts: $ctl_out"
[ "$(zv_count "$log" "cmd_handler - Thread pool mode changed from 1 to 2")" = 1 ] ||
  fail "no mode change asked for"
grep -qF 'threadPoolMode="2"' "$work/zozedeze.xml" || fail "mode file: $(cat "$work/zozedeze.xml" 2>&1)"
restart=$({ grep -m 1 -nF "[DAEMON] Restart child process due to Change Thread Pool detected" "$log" ||
  true; } | cut -d: -f1)
[ -n "$restart" ] || fail "the worker was not restarted for the mode"
settled "$restart"
[ "$(lines_since "$restart" "kesp_thread_pool_mode=1")" = 0 ] || fail "the new worker began in mode 1"
[ "$(zv_count "$log" "Thread pool mode changed")" = 1 ] || fail "the replay asked for a mode change again"
# The same mode again restarts nothing, and zvamctl says nothing of a restart.
ctl config-global "$scratch/global_config.json" || fail "config-global: $ctl_out"
grep -qF "the worker restarts" <<<"$ctl_out" && fail "a restart said for the mode in force: $ctl_out"
real_stop

from=$(wc -l <"$log")
real_start
settled "$from"
[ "$(lines_since "$from" "Thread pool mode changed")" = 0 ] || fail "the second start changed the mode"
[ "$(lines_since "$from" "kesp_thread_pool_mode=1")" = 0 ] || fail "the second start began in mode 1"
real_stop
echo "PASS $case_name"
