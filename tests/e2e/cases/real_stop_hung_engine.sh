#!/usr/bin/env bash
# timeout: 240
# The whole daemon: the scan engine hangs (the stand-in engine's delay, twice the
# worker's exit count-down) under a file scan (`zvamctl scan FILE`, the synchronous
# road) and a folder scan at once, and `zvamctl stop` ends the daemon by its orderly
# road well inside the count-down: every module released, the states ended, the log's
# last clean-up steps written, the worker's exit status 0 in the monitor's log, no
# count-down end, and no exit handlers run under the threads left in the engine. Prints the time of each stop (ZV_STOP_RUNS runs, default 1).
. "$(dirname "$0")/../zv_am_real.sh"

hang_ms=10000
countdown_ms=5000
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
echo "sig text:ZV_HUNG_SCAN_MARKER Hung_Marker 0 Virus 3 2 delay=$hang_ms" >>"$pattern"
ZV_REAL_PATTERN_FILE=$pattern
real_setup

real_vm_config_file 3 2 3

now_ms() { date +%s%3N; }
# log_ms TEXT: the time stamp of the log's first line holding TEXT, in milliseconds.
log_ms() {
  local stamp
  stamp=$({ grep -m 1 -aF -- "$1" "$log" || true; } | cut -c1-26)
  [ -n "$stamp" ] || return 1
  echo $(($(date -d "$stamp" +%s%N) / 1000000))
}

# stop_once N: a daemon with both scans in the hung engine, stopped; prints its time.
stop_once() {
  local n=$1 folder=$scratch/folder.$1 file=$scratch/file.$1 worker filescan began ended took inside
  mkdir -p "$folder/sub" "$file"
  for i in 1 2 3 4 5; do echo "plain $i" >"$folder/sub/p$i.txt"; done
  printf 'ZV_HUNG_SCAN_MARKER\n' >"$folder/sub/hung.bin"
  printf 'ZV_HUNG_SCAN_MARKER\n' >"$file/hung.bin"
  : >"$log"
  real_start
  real_am_on
  ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  ctl scan "$folder" || fail "scan $folder: $ctl_out"
  timeout "$(zv_load_bound 120)" "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$file/hung.bin" \
    >"$scratch/filescan.$n" 2>&1 &
  filescan=$!
  real_bg+=("$filescan")
  zv_wait_for "$log" "$folder/sub/hung.bin" 30 || fail "the folder scan never reached its hung file"
  sleep 1 # both scans are in the engine now, for several more seconds
  kill -0 "$filescan" 2>/dev/null || fail "the file scan ended at once: $(cat "$scratch/filescan.$n")"

  began=$(now_ms)
  ctl stop || fail "zvamctl stop: $ctl_out"
  zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
  ended=$(now_ms)
  zv_wait_gone "$worker" 10 || fail "the worker still runs"
  monitor=""
  took=$((ended - began))
  inside=$(($(log_ms "[DAEMON] Child process exited with status") - $(log_ms "event is received. exit application")))
  echo "stop $n: $inside ms from the exit event to the worker's end, $took ms from zvamctl stop to the monitor's end"

  ! grep -aqF "[MainExit] << main_exit" "$log" || fail "the worker ended by its count-down"
  # the worker's last clean-up steps (its lines are "[zv_am/", the monitor's "[zv_am-M/")
  for line in "[MODULE] Release all modules done" "Deinit KESP states successfully" "[OSSL] cleanup done"; do
    grep -aF "[zv_am/" "$log" | grep -F "$line" >/dev/null || fail "no \"$line\" of the worker in the log"
  done
  # threads were left in the engine: the worker ends without running its exit handlers
  # (the modules' static destructors) under them
  grep -aqF "the process ends without its exit handlers" "$log" ||
    fail "the worker did not say it ends without its exit handlers"
  grep -aqF "[zv_am-M/2] | [DAEMON] Child process exited with status 0 " "$log" ||
    fail "the monitor did not see status 0: $(grep -F 'Child process exited' "$log")"
  # The count-down is the daemon's own bound, fixed: a stop past it ends by the count-down
  # (seen above). How far inside it the stop ends depends on the machine's load; the
  # time is printed.
  [ "$inside" -lt "$countdown_ms" ] || fail "the stop took $inside ms, past the count-down"
  wait "$filescan" 2>/dev/null || true
}

runs=${ZV_STOP_RUNS:-1}
for ((n = 1; n <= runs; n++)); do
  stop_once "$n"
done
echo "PASS $case_name"
