#!/usr/bin/env bash
# timeout: 240
# `zv_am -n` beside a running daemon once ran a second worker on the daemon's working
# folder: it replayed the stored configurations, loaded the AM modules and shared the log
# and the quarantine with the daemon. It is refused with one line on standard error and
# exit status 1 before it loads or writes anything, and the daemon goes on. Neither does a
# second `-n` start beside a first one, nor a daemon beside it (the working folder has one
# holder).
. "$(dirname "$0")/../zv_am_real.sh"

store=$work/ipc/config.store
# one_line FILE PATTERN   FILE holds exactly one line besides the note on the fixed paths
#   that every start of the program prints first, and it matches PATTERN (ERE)
one_line() {
  local said
  said=$(grep -vF "[KESPPrefix] Mode -> " "$1" || true)
  [ "$(wc -l <<<"$said")" = 1 ] && grep -qE -- "$2" <<<"$said" || fail "standard error is not the one line: $(cat "$1")"
}
# quarantine_listing   every entry of the VMs' folders, with its size
quarantine_listing() {
  (cd "$scratch/var/opt/zv_agent/guests" && find . -printf '%p %s\n' | sort)
}

real_setup
mkdir -p "$scratch/sample"
test_file_text >"$scratch/sample/t.com"
real_start
real_am_on
real_vm_config_file 3 1 3
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
ctl scan "$scratch/sample/t.com" || true
grep -qF "action quarantine done" <<<"$ctl_out" || fail "no backup in the quarantine: $ctl_out"
[ -s "$store" ] || fail "no configuration store"
worker=$(zv_last_worker "$log")
store_sum=$(md5sum <"$store")
quarantined=$(quarantine_listing)
starts=$(zv_count "$log" "using parameter dir")
replays=$(zv_count "$log" "Reload all config done")

# The worker started with -n beside the daemon.
zv_run_bg "$scratch" -n -P 1 >"$scratch/alone.out" 2>"$scratch/alone.err"
alone=$!
real_bg+=("$alone")
zv_wait_gone "$alone" 60 || fail "zv_am -n runs beside the daemon: $(cat "$scratch/alone.err")"
rc=0
wait "$alone" || rc=$?
[ "$rc" = 1 ] || fail "zv_am -n beside the daemon: exit status $rc"
one_line "$scratch/alone.err" "^zv_am: not started: the zv_am daemon runs \(pid $monitor, pid file /var/opt/zv_agent/am/zv_am\.pid\); a worker started with -n beside it would share its stores and its log$"
[ ! -s "$scratch/alone.out" ] || fail "standard output: $(cat "$scratch/alone.out")"
[ "$(zv_count "$log" "using parameter dir")" = "$starts" ] || fail "a second worker started"
[ "$(zv_count "$log" "Reload all config done")" = "$replays" ] || fail "the configurations were replayed"
[ "$(md5sum <"$store")" = "$store_sum" ] || fail "the configuration store changed"
[ "$(quarantine_listing)" = "$quarantined" ] || fail "the quarantine changed"
# The daemon goes on: the same worker answers.
kill -0 "$monitor" 2>/dev/null || fail "the monitor ended"
kill -0 "$worker" 2>/dev/null || fail "the worker ended"
[ "$(zv_last_worker "$log")" = "$worker" ] || fail "the worker was replaced"
ctl status || fail "the daemon does not answer: $ctl_out"
real_stop

# A worker started with -n holds the working folder: a second -n and a daemon are refused.
from=$(wc -l <"$log")
zv_run_bg "$scratch" -n -P 1 >"$scratch/first.out" 2>&1
alone=$!
real_bg+=("$alone")
rc=0
zv_wait_socket "$scratch" "$alone" 30 || rc=$?
[ $rc = 0 ] || fail "the worker started with -n did not open its channel (status $rc)"
folder_line='^zv_am: not started: another zv_am runs on the working folder /var/opt/zv_agent/am/?$'
for args in "-n -P 1" "-P 1"; do
  # shellcheck disable=SC2086 # the options are words
  zv_run_bg "$scratch" $args >"$scratch/next.out" 2>"$scratch/next.err"
  next=$!
  real_bg+=("$next")
  zv_wait_gone "$next" 60 || fail "zv_am $args runs beside zv_am -n: $(cat "$scratch/next.err")"
  rc=0
  wait "$next" || rc=$?
  if [ "$rc" != 1 ]; then
    [ -s "$pidfile" ] && monitor=$(tr -d '\n' <"$pidfile") # a daemon that started is stopped
    fail "zv_am $args beside zv_am -n: exit status $rc"
  fi
  grep -qE -- "$folder_line" "$scratch/next.err" || fail "zv_am $args: $(cat "$scratch/next.err")"
  [ "$args" = "-P 1" ] || one_line "$scratch/next.err" "$folder_line"
done
[ ! -e "$pidfile" ] || fail "the refused daemon left a pid file"
[ "$(tail -n +$((from + 1)) "$log" | grep -cF "using parameter dir")" = 1 ] || fail "a second worker started"
kill -0 "$alone" 2>/dev/null || fail "the worker started with -n ended"
ctl status || fail "the worker started with -n does not answer: $ctl_out"
kill -INT "$alone"
rc=0
wait "$alone" || rc=$?
[ "$rc" = 0 ] || fail "the worker started with -n ended with status $rc"
echo "PASS $case_name"
