#!/usr/bin/env bash
# End-to-end tests of zv_am: zv_am_e2e.sh CASE
#
# The real program runs from /opt/zv_agent inside the private-mount-namespace helper,
# on a scratch root of its own per case where the build is installed with cmake
# --install, with the event dispatcher and a stand-in command handler (copied into
# lib/) as its CORE modules. Environment (set by CTest): ZV_BUILD (the build folder),
# ZV_CMAKE, ZV_DISPATCHER_NAME (the dispatcher's file name in lib/), ZV_STANDIN (a copy of
# the stand-in module, its ".standin" load-time configuration file beside it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/zv_am_root.sh"

case_name=${1:?usage: zv_am_e2e.sh CASE}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zv_am_e2e.XXXXXX")
monitor=""
monitor_start="" # with the pid, the process the clean-up may end (pids are reused)
cleanup() {
  local rc=$?
  if [ -n "$monitor" ] && zv_same_process "$monitor" "$monitor_start"; then
    kill -KILL "$monitor" 2>/dev/null || true
  fi
  if [ $rc -ne 0 ] && [ -f "$(zv_log_file "$scratch")" ]; then
    echo "---- zv_am.log of $case_name" >&2
    tail -n 80 "$(zv_log_file "$scratch")" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# The private root needs mount namespaces; without them the case is skipped.
if ! "$zv_root_helper" "$scratch" /bin/true 2>/dev/null; then
  echo "private mount namespace not available: skipped"
  exit 77
fi

# The demonstration script (scripts/demo.sh) on this build: the steps it can show today
# and its bad-input ends, each with a clear message and a non-zero status, never a hang.
if [ "$case_name" = demo ]; then
  demo=$here/../../scripts/demo.sh
  mkdir -p "$scratch/tmp"
  export TMPDIR=$(realpath "$scratch/tmp") # the demo's scratch roots, to see them removed
  run_demo() { # OUT ARGS...: the status of demo.sh ARGS, its output in OUT
    local out=$1 rc=0
    shift
    timeout "$(zv_load_bound 150)" bash "$demo" "$@" >"$out" 2>&1 || rc=$?
    echo $rc
  }
  no_leftovers() {
    [ -z "$(ls -A "$TMPDIR")" ] || fail "scratch left behind: $(ls -A "$TMPDIR")"
    [ -z "$(zv_leftover_daemons ZV_DEMO_RUN "$TMPDIR/")" ] || fail "a daemon left running"
  }
  expect_fail() { # WHAT OUT TEXT
    grep -qF -- "$3" "$2" || fail "$1: no \"$3\" in: $(tail -n 30 "$2")"
    grep -qF "FAILED at step" "$2" || fail "$1: no failed step named"
    no_leftovers
  }

  # The whole demonstration on this build, every step required: the detection, the
  # scan's end, the quarantine, the restore and the clean stop by zvamctl stop.
  rc=$(ZV_DEMO_REQUIRE_SCAN=1 run_demo "$scratch/run.out" "$ZV_BUILD")
  [ "$rc" = 0 ] || fail "demo status $rc: $(tail -n 60 "$scratch/run.out")"
  sample=$(sed -n 's/^   folder \(.*\/sample\), owner:group.*/\1/p' "$scratch/run.out")
  [ -n "$sample" ] || fail "no sample folder named in: $(cat "$scratch/run.out")"
  for text in "== step 1: install" "== step 2: complete" "made a key file for this run" \
      "pattern folder of the stand-in scan engine: /var/opt/zv_agent/patterns/qrd\$kfm.345" \
      "the channel's socket is there" "test-file.com holds the 68-byte standard test string" \
      "the command handler linked the pattern files into the working folder" \
      "global configuration taken" "feature AM is on: its modules started" \
      "manual scan of $sample queued" "the scan has stopped" \
      "detection (name, path, action): detection: Eicar_test_file in $sample/test-file.com, action quarantine, quarantine id " \
      "scan end: scan (manual) stopped: completed, 4 files, 1 detections" \
      "the test file is gone from the folder: ./docs/data.bin ./docs/notes.md ./readme.txt" \
      "restored" "back at $sample/test-file.com with the same content and owner:group" \
      "== step 8: stop the daemon" "the daemon is stopping" "and its worker" "the pid file is gone" \
      "shown: start with the monitor" "shown: global configuration and manual scan" \
      "shown: detection, scan end, quarantine listing" "shown: restore" \
      "shown: clean stop with zvamctl stop"; do
    grep -qF -- "$text" "$scratch/run.out" || fail "no \"$text\" in: $(cat "$scratch/run.out")"
  done
  # The listing names the id the detection gave, with the former path.
  qid=$(sed -n 's/^   quarantine id \([^ ]*\), former path .*/\1/p' "$scratch/run.out")
  [ -n "$qid" ] || fail "no quarantine id in: $(cat "$scratch/run.out")"
  grep -qF "quarantine id $qid [vm 0000-0000-0000]" "$scratch/run.out" ||
    fail "the detection and the listing name other ids"
  grep -qE "^   \| $qid +vm=0000-0000-0000 +$sample/test-file.com +Eicar_test_file" "$scratch/run.out" ||
    fail "the quarantine listing does not name $qid with its former path"
  for text in "NOT AVAILABLE YET" "FALLBACK" "not shown yet"; do
    grep -qF "$text" "$scratch/run.out" && fail "\"$text\" in: $(cat "$scratch/run.out")"
  done
  no_leftovers

  # The script's own steps 5 to 8 against a zvamctl that plays a daemon serving every
  # command: shown in full, the stop without the fallback; a restore that brings back
  # other content is a failure of step 7.
  fake=$here/fake_zvamctl.sh
  rc=$(ZV_DEMO_ZVAMCTL=$fake ZV_DEMO_REQUIRE_SCAN=1 run_demo "$scratch/fake.out" "$ZV_BUILD")
  [ "$rc" = 0 ] || fail "served steps: status $rc: $(tail -n 40 "$scratch/fake.out")"
  for text in "detection (name, path, action): detection: Eicar_test_file in $TMPDIR/" \
      "scan end: scan (manual) stopped: completed" "quarantine id q1, former path" \
      "the test file is gone from the folder" "with the same content and owner:group" \
      "shown: restore" "shown: clean stop with zvamctl stop"; do
    grep -qF -- "$text" "$scratch/fake.out" || fail "served steps: no \"$text\""
  done
  grep -qF "FALLBACK" "$scratch/fake.out" && fail "served steps: the stop fell back to SIGTERM"
  no_leftovers
  rc=$(FAKE_BAD_RESTORE=1 ZV_DEMO_ZVAMCTL=$fake run_demo "$scratch/bad.out" "$ZV_BUILD")
  [ "$rc" = 1 ] || fail "bad restore: status $rc"
  expect_fail "bad restore" "$scratch/bad.out" "FAILED at step 7: restore the file from the quarantine: the restored file's content differs"

  # Bad input.
  mkdir -p "$scratch/not-a-build"
  rc=$(run_demo "$scratch/b1.out" "$scratch/not-a-build")
  [ "$rc" = 1 ] || fail "no build: status $rc"
  expect_fail "no build" "$scratch/b1.out" "the install of the build failed"

  rc=$(ZV_DEMO_PATTERN_FILE=$scratch/none run_demo "$scratch/b2.out" "$ZV_BUILD")
  [ "$rc" = 1 ] || fail "no pattern: status $rc"
  expect_fail "no pattern" "$scratch/b2.out" "pattern file $scratch/none is missing"

  rc=$(ZV_DEMO_CORE_MODULES="$ZV_DISPATCHER_NAME:0x119000" ZV_DEMO_SOCKET_SECONDS=3 \
    run_demo "$scratch/b3.out" "$ZV_BUILD")
  [ "$rc" = 1 ] || fail "no socket: status $rc"
  expect_fail "no socket" "$scratch/b3.out" "did not appear within 3 s"
  grep -qF "last lines of the daemon's log" "$scratch/b3.out" || fail "no log tail"

  rc=$(ZV_DEMO_CORE_MODULES="$ZV_DISPATCHER_NAME:0x119000 libzv_no_such_module.so:0x132000" \
    run_demo "$scratch/b4.out" "$ZV_BUILD")
  [ "$rc" = 1 ] || fail "early end: status $rc"
  expect_fail "early end" "$scratch/b4.out" "the daemon ended early"

  # A daemon of an earlier run still holding its namespace (here a stand-in process
  # named zv_am carrying the demo's mark) stops a new run before it installs anything.
  cp /bin/sleep "$scratch/zv_am"
  ZV_DEMO_RUN=$TMPDIR/zv_am_demo.old "$scratch/zv_am" 60 &
  old=$!
  monitor=$old; monitor_start=$(zv_proc_start "$monitor") # for the clean-up
  # The search looks closer only at processes named zv_am: it starts no program per
  # entry of /proc (that took half a minute on a busy machine).
  mkdir -p "$scratch/spy"
  for tool in readlink tr sed head cat grep; do
    printf '#!/bin/sh\necho %s >>"%s"\nPATH="%s" exec %s "$@"\n' "$tool" "$scratch/spy.calls" "$PATH" "$tool" \
      >"$scratch/spy/$tool"
    chmod +x "$scratch/spy/$tool"
  done
  count_named() { # processes named zv_am (others' daemons too) in named, all in entries
    local dir comm
    named=0 entries=0
    for dir in /proc/[0-9]*; do
      entries=$((entries + 1))
      comm=""
      { IFS= read -r comm <"$dir/comm"; } 2>/dev/null || true
      [ "$comm" != zv_am ] || named=$((named + 1))
    done
  }
  : >"$scratch/spy.calls"
  count_named
  before=$named
  found=$(PATH="$scratch/spy:$PATH" zv_leftover_daemons ZV_DEMO_RUN "$TMPDIR/")
  grep -qF "$old $TMPDIR/zv_am_demo.old" <<<"$found" || fail "the search did not find $old: $found"
  count_named
  [ "$named" -ge "$before" ] || named=$before
  calls=$(wc -l <"$scratch/spy.calls")
  [ "$calls" -le $((named * 3 + 3)) ] ||
    fail "the search for leftover daemons ran $calls programs for $entries processes ($named named zv_am)"
  rc=$(run_demo "$scratch/b5.out" "$ZV_BUILD")
  kill "$old" 2>/dev/null || true
  wait "$old" 2>/dev/null || true
  monitor=""
  [ "$rc" = 1 ] || fail "leftover daemon: status $rc"
  grep -qF "a daemon from an earlier demonstration still runs (pid and scratch root: $old $TMPDIR/zv_am_demo.old" \
    "$scratch/b5.out" || fail "leftover daemon: $(cat "$scratch/b5.out")"
  no_leftovers
  echo "PASS $case_name"
  exit 0
fi

standin_lib=$(basename "$ZV_STANDIN")
if [ "$case_name" = cmd_commands ] || [ "$case_name" = cmd_tpmode ]; then
  # The real command handler in CORE; the stand-in of scan control belongs to the
  # feature "AM", which a global configuration turns on.
  scan_lib=$(basename "$ZV_SCAN_STANDIN")
  cat >"$scratch/mapping.xml" <<EOF
<mapping>
  <platform platform="1">
    <feature name="CORE">
      <module name="$ZV_DISPATCHER_NAME" id="0x119000" args=""/>
      <module name="$ZV_CMDH_NAME" id="0x132000" args="custom_ipc_conn_timeout=30"/>
    </feature>
    <feature name="AM">
      <module name="$scan_lib" id="0x47d000" args="log,rc=0"/>
    </feature>
  </platform>
</mapping>
EOF
  zv_install "$scratch" "$ZV_BUILD" "$scratch/mapping.xml" "$ZV_SCAN_STANDIN" \
    "${ZV_SCAN_STANDIN%.so}.standin"
elif [ "$case_name" = cmd_handler ]; then
  # The real command handler, with a stand-in as scan control that reports a scan once
  # the trigger file appears.
  scan_lib=$(basename "$ZV_SCAN_STANDIN")
  zv_mapping_xml "$scratch/mapping.xml" \
    "$ZV_DISPATCHER_NAME:0x119000" \
    "$ZV_CMDH_NAME:0x132000:custom_ipc_conn_timeout=30" \
    "$scan_lib:0x47d000:scan_events=/var/opt/zv_agent/am/send.scan"
  zv_install "$scratch" "$ZV_BUILD" "$scratch/mapping.xml" "$ZV_SCAN_STANDIN" \
    "${ZV_SCAN_STANDIN%.so}.standin"
elif [ "$case_name" = scan_control ]; then
  # The real scan control with the stand-in engine, a stand-in command handler and a
  # stand-in requester that configures scan control and sends it requests.
  req_lib=$(basename "$ZV_REQ_STANDIN")
  zv_mapping_xml "$scratch/mapping.xml" \
    "$ZV_DISPATCHER_NAME:0x119000" \
    "$standin_lib:0x132000:action_ms=300" \
    "$ZV_SCANCTRL_NAME:0x47d000:process_wildcard_exclusion_enable=0" \
    "$req_lib:0x7b0000:scan_requests=/var/opt/zv_agent/am/requests.txt"
  zv_install "$scratch" "$ZV_BUILD" "$scratch/mapping.xml" "$ZV_STANDIN" "${ZV_STANDIN%.so}.standin" \
    "$ZV_REQ_STANDIN" "${ZV_REQ_STANDIN%.so}.standin"
else
  zv_mapping_xml "$scratch/mapping.xml" \
    "$ZV_DISPATCHER_NAME:0x119000" \
    "$standin_lib:0x132000:action_ms=300"
  zv_install "$scratch" "$ZV_BUILD" "$scratch/mapping.xml" "$ZV_STANDIN" "${ZV_STANDIN%.so}.standin"
fi

work=$scratch/var/opt/zv_agent/am
log=$(zv_log_file "$scratch")
pidfile=$(zv_pid_file "$scratch")
state=/var/opt/zv_agent/am/standin.count # as the module sees it

# The clean-up script notes every run, so the tests see one before each worker start.
cat >"$scratch/opt/zv_agent/zv_am.cleanup" <<'EOF'
#!/bin/sh
echo cleanup >> /var/opt/zv_agent/am/cleanup.runs
EOF
chmod 755 "$scratch/opt/zv_agent/zv_am.cleanup"

# ini file: the stand-in's arguments (module line) and optional main lines.
write_ini() {
  {
    echo "/opt/zv_agent/lib/$standin_lib=$1"
    shift
    local line
    for line in "$@"; do echo "$line"; done
  } >"$work/zv_am.ini"
}

# Starts the daemon (monitor and worker) and waits until the worker is ready.
start_daemon() {
  zv_run "$scratch" "$@" >"$scratch/start.out" 2>&1 || fail "starting process exit $?"
  zv_wait_for "$pidfile" "" 5 || fail "no pid file"
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "worker not ready"
  monitor=$(tr -d '\n' <"$pidfile")
  monitor_start=$(zv_proc_start "$monitor")
  [ -n "$monitor" ] || fail "empty pid file"
}

# Sends SIGTERM to the monitor and waits for the end of both processes.
stop_daemon() {
  local worker
  worker=$(zv_last_worker "$log")
  kill -TERM "$monitor"
  zv_wait_gone "$monitor" 15 || fail "monitor did not end"
  [ -z "$worker" ] || zv_wait_gone "$worker" 10 || fail "worker did not end"
  zv_wait_for "$log" "Monitor process $monitor(" 5 || fail "no monitor end line"
  [ ! -e "$pidfile" ] || fail "pid file left behind"
}

# Lines must appear in this order in the log.
assert_order() {
  local last=0 text n
  for text in "$@"; do
    n=$({ grep -m 1 -nF -- "$text" "$log" || true; } | cut -d: -f1)
    [ -n "$n" ] || fail "missing line: $text"
    [ "$n" -gt "$last" ] || fail "out of order: $text"
    last=$n
  done
}

case "$case_name" in

start_stop)
  # A stale pid file naming a dead process does not keep the daemon from starting.
  sh -c 'exit 0' & dead=$!
  wait $dead
  echo "$dead" >"$pidfile"
  write_ini "state=$state"
  start_daemon -P 1
  [ "$(cat "$pidfile")" = "$monitor" ] || fail "pid file does not hold the monitor"
  grep -qF "is not running, and delete the file." "$log" || fail "stale pid file not reported"
  tr '\0' ' ' <"/proc/$monitor/cmdline" | grep '^/opt/zv_agent/zv_am' >/dev/null || fail "cmdline"
  zv_wait_for "$log" "[STANDIN] get state ready event" 5 || fail "state-ready not delivered"
  grep -qF "[STANDIN] reload all config: done" "$log" || fail "reload-all-config not answered"
  worker=$(zv_last_worker "$log")
  # The installation holds the crypto library's configuration: it loads.
  grep -qF "OSSL_LIB_CTX_load_config" "$log" && fail "$(grep -F OSSL_LIB_CTX_load_config "$log")"

  # A second daemon is refused while this one runs.
  if zv_run "$scratch" -P 1 >"$scratch/second.out" 2>&1; then
    fail "second instance started"
  fi
  grep -qF "daemon error. exit" "$scratch/second.out" || fail "no refusal message"
  [ "$(cat "$pidfile")" = "$monitor" ] || fail "pid file changed by the second instance"

  # SIGUSR1/SIGUSR2 to the monitor reach the worker; SIGPIPE does not end the worker.
  kill -USR1 "$monitor"
  zv_wait_for "$log" "debug_level changed: 5->6" 5 || fail "SIGUSR1 not passed on"
  kill -USR2 "$monitor"
  zv_wait_for "$log" "debug_level changed: 6->5" 5 || fail "SIGUSR2 not passed on"
  kill -PIPE "$worker"
  sleep 0.3
  kill -0 "$worker" || fail "SIGPIPE ended the worker"

  stop_daemon
  # The monitor's signal line and the worker's lines come from two processes, each
  # with its own log thread: their order in the shared file is not fixed.
  grep -qF "[DAEMON] signal:15 doing" "$log" || fail "missing line: [DAEMON] signal:15 doing"
  assert_order "event is received. exit application" \
    "Create main_exit thread successfully" "[STANDIN] stopped" "[OSSL] cleanup doing" \
    "[OSSL] ATEXIT callback executed" "[OSSL] cleanup done" \
    "[DAEMON] Child process exited with status 0" "Monitor process $monitor("
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" = 1 ] || fail "worker restarted"
  [ "$(zv_count "$work/cleanup.runs" cleanup)" = 1 ] || fail "clean-up script runs"

  # The statistics option prints the state block and ends.
  zv_run "$scratch" -s x >"$scratch/stats.out" 2>&1 || fail "-s exit status"
  grep -qF "Restart reason (0) count:" "$scratch/stats.out" || fail "-s output"
  ;;

foreground)
  # -n: one process, no pid file; SIGINT ends it in order with status 0. FIPS requested
  # without a FIPS provider still starts, and so does -R without an init script.
  write_ini "state=$state,destroy_mark=/var/opt/zv_agent/am/destroyed" "main=debug_level=7"
  zv_run_bg "$scratch" -n -P 1 -F -R >"$scratch/fg.out" 2>&1
  pid=$!
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "not ready"
  [ ! -e "$pidfile" ] || fail "pid file with -n"
  grep -qF "[OSSL] fips_mode=1" "$log" || fail "fips flag"
  grep -qF "[zv_am/3] | [OSSL] FIPS mode requested but the fips provider is unavailable" "$log" ||
    fail "missing FIPS provider not reported"
  kill -INT "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "exit status $rc"
  # In the foreground the missing FIPS provider is said on standard error too.
  grep -qxF "zv_am: FIPS mode asked for (-F), but no FIPS provider is available in /opt/zv_agent/lib/: running without FIPS" \
    "$scratch/fg.out" || fail "missing FIPS provider not said on standard error: $(cat "$scratch/fg.out")"
  assert_order "shutdown process" "event is received. exit application" \
    "Create main_exit thread successfully" "wait child threads" "[OSSL] cleanup done" "| end |"
  grep -qF "try to delete pid file" "$log" && fail "pid file step in an orderly end"
  grep -qF "zv_am-M/" "$log" && fail "monitor lines with -n"
  [ -e "$work/destroyed" ] || fail "orderly shutdown did not unload the modules"
  true
  ;;

countdown)
  # A module whose stop never returns: the count-down ends the process with status 1.
  # With -R the init script runs with "stopAll" before the log starts.
  printf '#!/bin/sh\necho "init script ran with $1" >> /var/opt/zv_agent/am/init.runs\n' \
    >"$scratch/opt/zv_agent/zv_am.init"
  chmod 755 "$scratch/opt/zv_agent/zv_am.init"
  write_ini "block_stop=1" "main=kesp_exit_timeout=1"
  zv_run_bg "$scratch" -n -P 1 -R >"$scratch/fg.out" 2>&1
  pid=$!
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "not ready"
  grep -qF "init script ran with stopAll" "$work/init.runs" || fail "init script not run"
  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 1 ] || fail "exit status $rc, want 1"
  assert_order "Create main_exit thread successfully" "[STANDIN] stop blocks"
  grep -qF "[MainExit] >> main_exit Countdown 1" "$log" || fail "no count-down start"
  grep -qF "[MainExit] Countdown 1/1 seconds ..." "$log" || fail "no count-down step"
  grep -qF "[OSSL] cleanup done" "$log" && fail "shutdown went past the blocked stop"
  true
  ;;

crash_restart)
  # The worker crashes on its first two starts: restarted after 1 s and 2 s.
  write_ini "state=$state,crash_starts=2"
  start_daemon -P 1
  zv_wait_for "$log" "[STANDIN] started (start 3)" 15 || fail "no third worker"
  [ "$(zv_count "$log" "[DAEMON] Child process terminated by signal: 6")" = 2 ] ||
    fail "crash lines"
  # The crashing worker's last queued lines die with it; its start lines are written.
  assert_order "[STANDIN] started (start 1)" "[DAEMON] Child process terminated by signal: 6" \
    "[DAEMON] Delaying 1000ms before restart 1" "[STANDIN] started (start 2)" \
    "[DAEMON] Delaying 2000ms before restart 2" "[STANDIN] started (start 3)"
  [ "$(zv_count "$work/cleanup.runs" cleanup)" = 3 ] || fail "clean-up before every start"
  zv_wait_for "$log" "Change KESP state ready done" 5
  stop_daemon
  ;;

sigterm_during_delay)
  # A SIGTERM while the monitor waits to restart ends it without another worker. The
  # third delay (4 s) leaves a loaded machine time to see its line and send the signal.
  write_ini "state=$state,crash_starts=3"
  zv_run "$scratch" -P 1 >"$scratch/start.out" 2>&1 || fail "start"
  zv_wait_for "$log" "[DAEMON] Delaying 4000ms before restart 3" 30 || fail "no delay"
  monitor=$(tr -d '\n' <"$pidfile")
  monitor_start=$(zv_proc_start "$monitor")
  kill -TERM "$monitor"
  zv_wait_gone "$monitor" 10 || fail "monitor did not end"
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" = 3 ] || fail "a worker was started"
  [ ! -e "$pidfile" ] || fail "pid file left behind"
  ;;

kill_worker)
  # SIGKILL of the worker ends the monitor without a restart. No clean-up script here:
  # a missing one does not keep the worker from starting.
  rm -f "$scratch/opt/zv_agent/zv_am.cleanup"
  write_ini "state=$state"
  start_daemon -P 1
  worker=$(zv_last_worker "$log")
  kill -KILL "$worker"
  zv_wait_gone "$monitor" 5 || fail "monitor did not end"
  grep -qF "[DAEMON] Child process terminated by force kill" "$log" || fail "force kill line"
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" = 1 ] || fail "worker restarted"
  [ ! -e "$pidfile" ] || fail "pid file left behind"
  ;;

tpmode_restart)
  # A thread-pool mode change ends the worker in order; the monitor starts a new one.
  write_ini "state=$state,tpmode_starts=1"
  start_daemon -P 1
  zv_wait_for "$log" "[STANDIN] started (start 2)" 10 || fail "no second worker"
  assert_order "Update restart count for Change Thread Pool, count=1" \
    "Change thread pool mode, exit application" "[OSSL] cleanup done" \
    "[DAEMON] Child process exited with status 0" \
    "[DAEMON] Restart child process due to Change Thread Pool detected" \
    "[DAEMON] Delaying 1000ms before restart 1" "[STANDIN] started (start 2)"
  zv_wait_count "$log" "Change KESP state ready done" 2 10 || fail "second worker not ready"
  stop_daemon
  [ "$(zv_count "$log" "[DAEMON] Restart child process due to")" = 1 ] || fail "reason not cleared"
  ;;

startup_failures)
  # Failed start-up steps end with status 1 and are not restarted; bad options give
  # the usage text with status 0.
  # A failed step ends the worker at once: the modules it loaded are neither stopped
  # nor unloaded on the way out (exit handlers would do both, with no count-down).
  write_ini "fail_start=1,destroy_mark=/var/opt/zv_agent/am/destroyed"
  rc=0
  zv_run "$scratch" -n -P 1 >"$scratch/a.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "failed start: status $rc"
  grep -qF "Start plugins failed, abort" "$log" || fail "no start failure line"
  [ ! -e "$work/destroyed" ] || fail "failed start unloaded its modules"

  write_ini "fail_start=1"
  : >"$log"
  zv_run "$scratch" -P 1 >"$scratch/b.out" 2>&1 || fail "starting process status"
  zv_wait_for "$log" ") end." 10 || fail "monitor did not end"
  grep -qF "[DAEMON] Child process exited with status 256" "$log" || fail "exit 1 not seen"
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" = 1 ] || fail "failed worker restarted"

  # A working folder that is a regular file, or a path under one, is refused like one
  # that cannot be written (it ran in the current folder, and wrote its log there);
  # nothing is written in the current folder, though it holds a mapping file.
  mkdir -p "$scratch/cwd"
  cp "$work/feature_set_mapping.cfg" "$scratch/cwd/"
  echo "not a folder" >"$work/notadir"
  for dir in /var/opt/zv_agent/am/notadir /var/opt/zv_agent/am/notadir/sub; do
    rc=0
    (cd "$scratch/cwd" && zv_run "$scratch" -n -P 1 -d "$dir") >"$scratch/f.out" 2>&1 || rc=$?
    [ "$rc" = 1 ] || fail "-d $dir: status $rc"
    grep -qF "fail to write directory $dir, exit." "$scratch/f.out" ||
      fail "-d $dir: no refusal in: $(cat "$scratch/f.out")"
    [ "$(ls -A "$scratch/cwd")" = feature_set_mapping.cfg ] ||
      fail "-d $dir: written in the current folder: $(ls -A "$scratch/cwd")"
  done
  # The log's folder (-g) is made when missing, as the working folder is (a relative
  # one in the working folder); a regular file there is refused the same way. (A
  # missing one took the log nowhere.)
  for dir in /var/opt/zv_agent/logs logs2; do
    : >"$log"
    rc=0
    zv_run "$scratch" -n -P 1 -g "$dir" >"$scratch/g.out" 2>&1 || rc=$?
    [ "$rc" = 1 ] || fail "-g $dir: status $rc" # the stand-in's start still fails
    case $dir in
      /*) glog=$scratch$dir/zv_am.log ;;
      *) glog=$work/$dir/zv_am.log ;;
    esac
    grep -qF "Start plugins failed, abort" "$glog" || fail "-g $dir: no log in the made folder"
  done
  rc=0
  zv_run "$scratch" -n -P 1 -g /var/opt/zv_agent/am/notadir >"$scratch/g.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "-g naming a file: status $rc"
  grep -qF "fail to write directory /var/opt/zv_agent/am/notadir, exit." "$scratch/g.out" ||
    fail "-g naming a file: no refusal in: $(cat "$scratch/g.out")"
  [ "$(cat "$work/notadir")" = "not a folder" ] || fail "-g naming a file: the file was written"

  write_ini ""
  rm -f "$work/feature_set_mapping.cfg"
  rc=0
  zv_run "$scratch" -n -P 1 >"$scratch/c.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "missing mapping file: status $rc"

  rc=0
  zv_run "$scratch" -n -d /proc/zv_am_no_such_dir >"$scratch/d.out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "unwritable working folder: status $rc"
  grep -qF "fail to write directory /proc/zv_am_no_such_dir, exit." "$scratch/d.out" ||
    fail "working folder message"

  rc=0
  zv_run "$scratch" -n -Z >"$scratch/e.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "unknown option: status $rc"
  grep -qF "Usage : kesp" "$scratch/e.out" || fail "no usage text"
  ;;

planted_links)
  # Symbolic links planted at the log (written by the worker, the monitor and the
  # state logger) and at the module dump are never written through, not even as root.
  victim=$scratch/victim
  echo precious >"$victim"
  ln -s "$victim" "$log"
  ln -s "$victim" "$work/modules.dmp"
  write_ini "state=$state"
  zv_run "$scratch" -P 1 >"$scratch/start.out" 2>&1 || fail "starting process exit $?"
  zv_wait_for "$pidfile" "" 5 || fail "no pid file"
  monitor=$(tr -d '\n' <"$pidfile")
  monitor_start=$(zv_proc_start "$monitor")
  zv_wait_for "$work/standin.count" "" 10 || fail "module not started"
  sleep 0.5
  kill -TERM "$monitor"
  zv_wait_gone "$monitor" 15 || fail "monitor did not end"
  [ "$(cat "$victim")" = precious ] || fail "written through a link: $(head -c 300 "$victim")"
  [ -L "$log" ] && [ -L "$work/modules.dmp" ] || fail "a planted link was replaced"

  # With a real log, the refused dump is said there.
  rm -f "$log"
  zv_run_bg "$scratch" -n -P 1 >"$scratch/fg.out" 2>&1
  pid=$!
  monitor=$pid; monitor_start=$(zv_proc_start "$monitor") # for the clean-up when it hangs
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "not ready"
  grep -qF "[MODULE] write modules.dmp failed: a symbolic link" "$log" || fail "no dump refusal"
  kill -TERM "$pid"
  zv_wait_gone "$pid" 15 || fail "did not end"
  [ "$(cat "$victim")" = precious ] || fail "dump written through a link"
  ;;

planted_fifos)
  # FIFOs planted at the files the daemon opens never block it: each is refused with a
  # line, start-up goes on (or fails at once, for the feature mapping), and SIGTERM
  # ends the daemon.
  write_ini "state=$state"
  for name in modules.dmp health_state; do mkfifo "$work/$name"; done
  zv_run_bg "$scratch" -n -P 1 >"$scratch/fg.out" 2>&1
  pid=$!
  monitor=$pid; monitor_start=$(zv_proc_start "$monitor") # for the clean-up when it hangs
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "start-up blocked"
  grep -qF "[MODULE] write modules.dmp failed: not a regular file" "$log" ||
    fail "no dump refusal"
  grep -qF "Ignore health state file /var/opt/zv_agent/am/health_state: not a regular file" "$log" ||
    fail "no health state refusal"
  kill -TERM "$pid"
  zv_wait_gone "$pid" 15 || fail "SIGTERM did not end it"

  # The ini file: refused, start-up goes on without it.
  rm -f "$work/zv_am.ini" "$work/standin.count"
  mkfifo "$work/zv_am.ini"
  : >"$log"
  zv_run_bg "$scratch" -n -P 1 >"$scratch/fg.out" 2>&1
  pid=$!
  monitor=$pid; monitor_start=$(zv_proc_start "$monitor") # for the clean-up when it hangs
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "start-up blocked by the ini"
  grep -qF "/var/opt/zv_agent/am/zv_am.ini: not a regular file" "$scratch/fg.out" ||
    fail "no ini refusal"
  kill -TERM "$pid"
  zv_wait_gone "$pid" 15 || fail "SIGTERM did not end it"

  # The log: refused, the log thread is not blocked and the modules start.
  rm -f "$work/zv_am.ini" "$log"
  write_ini "state=$state"
  mkfifo "$log"
  zv_run_bg "$scratch" -n -P 1 >"$scratch/fg.out" 2>&1
  pid=$!
  monitor=$pid; monitor_start=$(zv_proc_start "$monitor") # for the clean-up when it hangs
  zv_wait_for "$work/standin.count" "" 10 || fail "start-up blocked by the log"
  kill -TERM "$pid"
  zv_wait_gone "$pid" 15 || fail "SIGTERM did not end it"
  grep -qF "zv_am.log: not a regular file" "$scratch/fg.out" ||
    fail "no log refusal"
  rm -f "$log"

  # The feature mapping: start-up fails at once with status 1 and says why.
  mv "$work/feature_set_mapping.cfg" "$scratch/mapping.cfg"
  mkfifo "$work/feature_set_mapping.cfg"
  zv_run_bg "$scratch" -n -P 1 >"$scratch/fg.out" 2>&1
  pid=$!
  monitor=$pid; monitor_start=$(zv_proc_start "$monitor") # for the clean-up when it hangs
  zv_wait_gone "$pid" 15 || fail "start-up blocked by the feature mapping"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 1 ] || fail "feature mapping FIFO: status $rc"
  grep -qF "Input file feature_set_mapping.cfg is not a regular file" "$log" ||
    fail "no feature mapping refusal"
  ;;

full_disk)
  # With the working folder's file system full, start-up is refused with a logged
  # reason and status 1, in the foreground and in daemon mode alike (it died of
  # SIGBUS in the first store to the state file, and daemon mode reported success).
  write_ini "state=$state"
  logs=/var/opt/zv_agent/logs # outside the full file system
  mkdir -p "$scratch$logs"
  for mode in foreground daemon; do
    args=(-P 1 -g "$logs")
    [ "$mode" = daemon ] || args+=(-n)
    rc=0
    "$zv_root_helper" "$scratch" /bin/sh -c '
      set -e
      work=/var/opt/zv_agent/am
      cp -a "$work" /var/opt/zv_agent/am.copy
      mount -t tmpfs -o size=256k zv-full "$work"
      cp -a /var/opt/zv_agent/am.copy/. "$work"/
      rm -f "$work/zv_am.shm"
      dd if=/dev/zero of="$work/filler" bs=4k 2>/dev/null || true
      export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0
      exec /opt/zv_agent/zv_am "$@"
    ' full_disk "${args[@]}" >"$scratch/$mode.out" 2>&1 || rc=$?
    [ "$rc" = 1 ] || fail "$mode: status $rc, want 1: $(tail -n 5 "$scratch/$mode.out")"
    rm -rf "$scratch/var/opt/zv_agent/am.copy"
  done
  full_log=$scratch$logs/zv_am.log
  [ "$(zv_count "$full_log" "Reserve 164 bytes for /var/opt/zv_agent/am/zv_am.shm failed: No space left on device(28)")" = 2 ] ||
    fail "refusal not logged twice: $(tail -n 20 "$full_log")"
  grep -qF "[DAEMON] (1) the monitor did not start, exit." "$full_log" ||
    fail "daemon mode: no failed start line"
  [ ! -e "$scratch/var/opt/zv_agent/am/standin.count" ] || fail "a module started"
  ;;

cmd_handler)
  # The command server starts at state ready; zvamctl watch shows what scan control
  # reports; commands are served until the module is told to stop.
  printf '%s\n' "/opt/zv_agent/lib/$scan_lib=log,scan_events=/var/opt/zv_agent/am/send.scan" \
    "main=debug_level=7" >"$work/zv_am.ini"
  start_daemon -P 1
  zv_wait_for "$log" "Create cmd_handler_main_thread to accept IPC commands" 10 || fail "no command server"
  assert_order "cmd_handler_module_receive_event() - get state ready event" \
    "Create cmd_handler_main_thread to accept IPC commands"
  sock=$work/ipc/zvam.sock
  zv_until 10 0.05 test -S "$sock" || fail "no command socket"
  ctl=$scratch/opt/zv_agent/zvamctl
  "$ctl" -s "$sock" -v standin-vm call am_notify '{"text":"hello"}' >"$scratch/notify.out" 2>&1 ||
    fail "am_notify: $(cat "$scratch/notify.out")"
  "$ctl" -s "$sock" -v standin-vm call zvam_get_notifications >"$scratch/get.out" 2>&1 ||
    fail "zvam_get_notifications: $(cat "$scratch/get.out")"
  grep -qF hello "$scratch/get.out" || fail "notification not returned: $(cat "$scratch/get.out")"
  "$ctl" -s "$sock" metrics >"$scratch/metrics.out" 2>&1 ||
    fail "metrics: $(cat "$scratch/metrics.out")"
  grep -qF '"ProcPid":' "$scratch/metrics.out" || fail "no process status: $(cat "$scratch/metrics.out")"
  grep -qF '"Providers":' "$scratch/metrics.out" || fail "no provider groups in the metrics"

  "$ctl" -s "$sock" watch >"$scratch/watch.out" 2>&1 &
  watcher=$!
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  touch "$work/send.scan"
  zv_wait_for "$log" "[STANDIN] scan events sent" 60 || fail "scan control did not report"
  zv_wait_for "$scratch/watch.out" "scan (manual) stopped: completed, 3 files, 1 detections, 2 s running [vm standin-vm]" 60 ||
    fail "no completed scan in the watch: $(cat "$scratch/watch.out")"
  zv_wait_for "$scratch/watch.out" "detection: Eicar_standin in /srv/standin/eicar.com, action quarantine, quarantine id q-standin [vm standin-vm]" 10 ||
    fail "no detection in the watch: $(cat "$scratch/watch.out")"
  grep -qF "scan (manual) started [vm standin-vm]" "$scratch/watch.out" || fail "no scan start in the watch"
  grep -qF "zvam_agentEvent (standin-vm, 9002|1|1|2|0|3|1), profile_type:2, scan_type:1, reason:0 type:0x132004" "$log" ||
    fail "no scan-state line"
  grep -qF "zvam_amEvent(standin-vm,'Eicar_standin',0, 0, (null))" "$log" || fail "no detection line"
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true

  stop_daemon
  assert_order "cmd_handler_module_receive_event() - get state ready event" "command server ends"
  ;;

cmd_tpmode)
  # A global configuration asking for another thread-pool mode restarts the worker (the
  # monitor runs); the new worker asks the agent side for the configurations again.
  printf '%s\n' "main=debug_level=7" >"$work/zv_am.ini"
  start_daemon -P 1
  sock=$work/ipc/zvam.sock
  zv_until 10 0.05 test -S "$sock" || fail "no command socket"
  ctl=$scratch/opt/zv_agent/zvamctl
  asked=$(zv_count "$log" "reload all config: doing")
  printf '%s\n' '{"ThreadPoolMode":2,"Features":[{"Id":1,"Name":"AM","State":1}]}' >"$scratch/global.json"
  "$ctl" -s "$sock" config-global "$scratch/global.json" >"$scratch/global.out" 2>&1 ||
    fail "config-global: $(cat "$scratch/global.out")"
  zv_wait_count "$log" "Change KESP state ready done" 2 15 || fail "no second worker"
  assert_order "cmd_handler - Thread pool mode changed from 1 to 2" \
    "Change thread pool mode, exit application" \
    "[DAEMON] Restart child process due to Change Thread Pool detected"
  # Logged after the send: the main loop may have taken the event already.
  grep -qF "cmd_handler - send event for thread pool mode change successfully" "$log" ||
    fail "no sent line"
  # Applied only by the new worker, which starts in the new mode and takes the replay.
  applied=$({ grep -m 1 -nF "cmd_handler - am_set_global_config()" "$log" || true; } | cut -d: -f1)
  restarted=$({ grep -m 1 -nF "[DAEMON] Restart child process due to Change Thread Pool detected" \
    "$log" || true; } | cut -d: -f1)
  [ -z "$applied" ] || [ "$applied" -gt "$restarted" ] || fail "the configuration was applied before the restart"
  zv_wait_count "$log" "reload all config: doing" $((asked + 1)) 10 || fail "the new worker did not ask for the configurations"
  stop_daemon
  ;;

cmd_commands)
  # The daemon's commands through zvamctl: status, cancel, quarantine restore (scan
  # control's stand-in answers 0), a pattern update that relinks, an engine reload, and
  # stop, which ends the process (foreground, one process) with status 0.
  printf '%s\n' "main=debug_level=7" >"$work/zv_am.ini"
  patterns=$scratch/var/opt/zv_agent/patterns
  mkdir -p "$patterns"
  echo one >"$patterns/first.ptn"
  ln -s ../patterns/gone.ptn "$work/gone.ptn"
  echo mine >"$work/keep.txt"
  zv_run_bg "$scratch" -n -P 1 -F >"$scratch/fg.out" 2>&1
  pid=$!
  zv_wait_for "$log" "Change KESP state ready done" 10 || fail "not ready"
  sock=$work/ipc/zvam.sock
  zv_until 10 0.05 test -S "$sock" || fail "no command socket"
  ctl=$scratch/opt/zv_agent/zvamctl
  # The server thread links the patterns at its start.
  [ "$(readlink "$work/first.ptn")" = ../patterns/first.ptn ] || fail "no link at start"
  [ ! -L "$work/gone.ptn" ] || fail "old link kept"

  "$ctl" -s "$sock" -v vm-e2e status >"$scratch/status.out" 2>&1 || fail "status: $(cat "$scratch/status.out")"
  grep -qF "anti-malware scan: none" "$scratch/status.out" || fail "status: $(cat "$scratch/status.out")"
  grep -qF "integrity scan: none" "$scratch/status.out" || fail "status: $(cat "$scratch/status.out")"
  "$ctl" -s "$sock" -v vm-e2e cancel >"$scratch/cancel.out" 2>&1 || fail "cancel: $(cat "$scratch/cancel.out")"
  # Without scan control nobody restores: the command fails.
  if "$ctl" -s "$sock" quarantine restore q-e2e-0 >"$scratch/restore0.out" 2>&1; then
    fail "restore without scan control: $(cat "$scratch/restore0.out")"
  fi
  # A global configuration with the feature "AM" loads scan control's stand-in.
  printf '%s\n' '{"Features":[{"Id":1,"Name":"AM","State":1},{"Id":2,"Name":"FW","State":0}],"NumWorker":0}' \
    >"$scratch/global.json"
  "$ctl" -s "$sock" config-global "$scratch/global.json" >"$scratch/global.out" 2>&1 ||
    fail "config-global: $(cat "$scratch/global.out")"
  grep -qF "global configuration taken" "$scratch/global.out" || fail "config-global: $(cat "$scratch/global.out")"
  zv_wait_for "$log" "[MODULE] Load and start module" 5 || fail "the AM feature loaded nothing"
  zv_wait_for "$log" "cmd_handler - am_set_global_config()" 5 || fail "no global configuration line"
  # The store restores the host's files only: a restore for another VM is refused in words.
  if "$ctl" -s "$sock" -v vm-e2e quarantine restore q-e2e-1 >"$scratch/restore.out" 2>&1; then
    fail "restore for a guest VM: $(cat "$scratch/restore.out")"
  fi
  grep -qF "q-e2e-1 not restored: only the host's (VM 0000-0000-0000) quarantined files are restored" \
    "$scratch/restore.out" || fail "restore for a guest VM: $(cat "$scratch/restore.out")"
  "$ctl" -s "$sock" -v 0000-0000-0000 quarantine restore q-e2e-1 >"$scratch/restore.out" 2>&1 ||
    fail "restore: $(cat "$scratch/restore.out")"
  grep -qF "q-e2e-1 restored" "$scratch/restore.out" || fail "restore: $(cat "$scratch/restore.out")"
  zv_wait_for "$log" "cmd_handler - am_quarantine_file_restore(0000-0000-0000) [q-e2e-1] done" 5 || fail "no restore line"
  if "$ctl" -s "$sock" -v ../x status >"$scratch/bad.out" 2>&1; then
    fail "a VM id with a slash was taken"
  fi
  zv_wait_for "$log" "refused: invalid VM id '../x'" 5 || fail "no refusal line"

  rm "$patterns/first.ptn"
  echo two >"$patterns/second.ptn"
  "$ctl" -s "$sock" call am_update_pattern >"$scratch/pattern.out" 2>&1 || fail "pattern: $(cat "$scratch/pattern.out")"
  [ "$(readlink "$work/second.ptn")" = ../patterns/second.ptn ] || fail "no new link"
  [ ! -L "$work/first.ptn" ] || fail "link of a removed pattern kept"
  [ "$(cat "$work/keep.txt")" = mine ] || fail "a regular file was touched"
  zv_wait_for "$log" "cmd_handler - am_update_pattern() done" 5 || fail "no pattern line"

  "$ctl" -s "$sock" call am_update_engine >"$scratch/engine.out" 2>&1 || fail "engine: $(cat "$scratch/engine.out")"
  zv_wait_for "$log" "event is received. reload module" 5 || fail "no reload"

  "$ctl" -s "$sock" stop >"$scratch/stop.out" 2>&1 || fail "stop: $(cat "$scratch/stop.out")"
  grep -qF "the daemon is stopping" "$scratch/stop.out" || fail "stop: $(cat "$scratch/stop.out")"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "exit status $rc"
  # The main loop may take the exit event before the command logs its last lines.
  grep -qF "[CmdHandler] Stop IPC channel, KESP is going to shutdown" "$log" || fail "no stop line"
  grep -qF "event is received. exit application" "$log" || fail "the main loop did not exit"
  ;;

scan_control)
  # Patterns of the stand-in engine in the working folder; files to scan beside them.
  printf '%s\n' 'BRENIC-PATTERN 1' 'version 100' \
    'sig text:E2EVIRUSMARK E2E_Virus 0 Virus 3 2' \
    'sig text:E2EERRORMARK E2E_Error 0 Virus 3 2 error=-5' >"$work/qrd\$kfm.001"
  mkdir -p "$work/data" "$work/excluded"
  echo "nothing to see" >"$work/data/clean.txt"
  echo "xx E2EVIRUSMARK yy" >"$work/data/virus.txt"
  echo "xx E2EERRORMARK yy" >"$work/data/error.txt"
  echo "xx E2EVIRUSMARK yy" >"$work/excluded/virus.txt"
  head -c 1048577 /dev/zero >"$work/data/large.bin"
  d=/var/opt/zv_agent/am
  write_ini "state=$state" "main=debug_level=7"
  start_daemon -P 1
  printf '%s\n' "0x47d00c $d/data/clean.txt" "0x47d00c $d/data/virus.txt" \
    "0x47d00c $d/data/large.bin" "0x47d00c $d/excluded/virus.txt" "0x47d00c $d/data/error.txt" \
    "0xffffc0d $d/data/virus.txt" "0x47d010 $d/data/virus.txt" >"$work/requests.tmp"
  mv "$work/requests.tmp" "$work/requests.txt"
  zv_wait_for "$log" "[STANDIN] scan requests sent" 20 || fail "requests not sent"
  answer() { grep -qF "[STANDIN] scan answer type=$1 file=$d/$2 $3" "$log" || fail "answer $1 $2: want '$3'"; }
  answer 0x47d00c data/clean.txt "action=1 scan_rc=1 result=0"
  answer 0x47d00c data/virus.txt "action=3 scan_rc=2 result=0"
  answer 0x47d00c data/large.bin "action=1 scan_rc=8 result=0"
  answer 0x47d00c excluded/virus.txt "action=1 scan_rc=6 result=0"
  answer 0x47d00c data/error.txt "action=2 scan_rc=3 result=0"
  answer 0xffffc0d data/virus.txt "action=0 scan_rc=2 result=1 report=0"
  answer 0x47d010 data/virus.txt "action=0 scan_rc=2 result=1 report=1"
  grep -qF "[SCTRL] (standin-vm, $d/data/virus.txt) virus found: 2" "$log" || fail "no verdict line"
  stop_daemon
  ;;

*)
  fail "unknown case"
  ;;
esac

echo "PASS $case_name"
