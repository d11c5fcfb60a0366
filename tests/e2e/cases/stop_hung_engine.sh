#!/usr/bin/env bash
# timeout: 900
# The whole daemon with a scan engine that holds a file (the stand-in engine's delay row,
# 20 s and more, growing with the machine's load): turning feature AM off is answered
# within the worker's countdown (the stop budget's 3 s of waits and its 2 s of margin),
# while the engine still holds the file, whether the held file came from a file
# scan (the synchronous road) or a folder scan. The file scan's caller is answered "not
# scanned" with the reason; the folder scan ends as stopped, and the files the engine
# never examined are not counted as scanned. AM on while the engine still holds the file
# either runs or says which modules do not run and why (exit 1); those modules start by
# themselves once the engine returns. A stop with a file scan held then ends the worker
# by its orderly road (status 0). Times are printed as "answer-ms NAME MS" lines.
. "$(dirname "$0")/../zv_am_real.sh"

# The stop budget (3 s of waits) and its margin make the worker's 5-s countdown; the
# answer is held to that and 3 s more, grown with the machine's load like every wait here
# (the times are printed; the old waits took a minute). The engine holds the file for
# twice that and 4 s more, from before the scan is asked: an answer within the bound came
# while the engine still held the file, however long the scan took to reach it.
limit_s=$(zv_load_bound 8)
limit_ms=$((limit_s * 1000))
hold_ms=$(((2 * limit_s + 4) * 1000))
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
echo "sig text:ZV_HANG_SCAN_MARKER Hang_Marker 0 Virus 3 2 delay=$hold_ms" >>"$pattern"
ZV_REAL_PATTERN_FILE=$pattern
real_setup
real_start
real_am_on
real_vm_config_file 25 25 25
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
echo '{}' >"$scratch/am_off.json"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# timed NAME ARGS   zvamctl ARGS; prints its answer time; the status is in $timed_rc
timed() {
  local name=$1 t0
  shift
  t0=$(now_ms)
  timed_rc=0
  ctl "$@" || timed_rc=$?
  timed_ms=$(($(now_ms) - t0))
  echo "answer-ms $name $timed_ms"
}

# engine_holds FROM   waits until the engine took the held file (log lines after FROM)
engine_holds() {
  local from=$1 i limit
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 20; i++)); do
    tail -n +"$from" "$log" | grep -F "ZV_HANG" >/dev/null && return 0
    tail -n +"$from" "$log" | grep -F "hang.txt" >/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# am_on_after_give_up   AM on while the engine still holds the file: running, or the
#   modules that do not run with why (exit 1); then they run once the engine returns.
am_on_after_give_up() {
  timed am_on_held config-global "$scratch/global_config.json"
  printf '%s\n(exit %d)\n' "$ctl_out" "$timed_rc"
  if [ "$timed_rc" = 0 ]; then
    grep -qxF "features running: AM" <<<"$ctl_out" || fail "AM on: not running: $ctl_out"
  else
    [ "$timed_rc" = 1 ] || fail "AM on exited $timed_rc: $ctl_out"
    grep -qF "module not running: " <<<"$ctl_out" || fail "AM on failed without a reason: $ctl_out"
    grep -qF "started once that call returns" <<<"$ctl_out" || fail "no word of the late start: $ctl_out"
    ! grep -qxF "features running: AM" <<<"$ctl_out" || fail "AM said running: $ctl_out"
  fi
  # Each module's start is seen in the module dump within the rest of the engine's hold,
  # and more. The daemon rewrites the dump from its start on every change (the modules
  # that waited for the engine start one after the other): a start is taken from the read
  # that showed it, never from a later read, which may fall between a truncation and the
  # new text; the dump is shown (its last read) only to explain a failure.
  for entry in "${zv_am_modules[@]}"; do
    lib=${entry%%:*}
    zv_wait_line "$work/modules.dmp" "^\[STARTED\] MID=0x0*${entry##*:0x}$" $((hold_ms / 1000 + 10)) ||
      fail "$lib not started after the engine returned (the module dump as last read is above)"
  done
}

sample=$scratch/sample
mkdir -p "$sample/tree"
printf 'ZV_HANG_SCAN_MARKER\n' >"$sample/hang.txt"
for i in $(seq 1 10); do echo "plain $i" >"$sample/tree/p$i.txt"; done
printf 'ZV_HANG_SCAN_MARKER\n' >"$sample/tree/hang.txt"

# held_answer NAME SENT   the AM off just timed was answered within the bound and before
#   the engine, which took the file after SENT (ms), could have let it go
held_answer() {
  [ "$timed_rc" = 0 ] || fail "AM off: $ctl_out"
  [ "$timed_ms" -lt "$limit_ms" ] || fail "AM off answered after $timed_ms ms (bound $limit_ms ms)"
  local since=$(($(now_ms) - $2))
  [ "$since" -lt "$hold_ms" ] ||
    fail "AM off ($1) answered $since ms after the scan was asked: the engine may have let the file go"
}

# 1. A file scan held in the engine; AM off.
from=$(($(wc -l <"$log") + 1))
sent_at=$(now_ms)
( rc=0
  "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$sample/hang.txt" >"$scratch/scan.out" 2>&1 || rc=$?
  echo "exit $rc" >>"$scratch/scan.out"; echo "at $(now_ms)" >>"$scratch/scan.out" ) &
real_bg+=("$!")
engine_holds "$from" || fail "the engine never took the held file"
sleep 0.5
off_at=$(now_ms)
timed am_off_file_scan config-global "$scratch/am_off.json"
held_answer file_scan "$sent_at"
zv_until 5 0.05 grep -q '^at ' "$scratch/scan.out" ||
  fail "the file scan's caller got no answer: $(cat "$scratch/scan.out")"
echo "answer-ms file_scan_caller $(($(sed -n 's/^at //p' "$scratch/scan.out") - off_at))"
grep -qF "$sample/hang.txt: not scanned: the scan was stopped" "$scratch/scan.out" ||
  fail "the held file not answered as stopped: $(cat "$scratch/scan.out")"
grep -qx "exit 2" "$scratch/scan.out" || fail "not exit 2: $(cat "$scratch/scan.out")"
am_on_after_give_up

# 2. A folder scan held in the engine; AM off.
watch=$scratch/watch.out
"$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$watch" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
from=$(($(wc -l <"$log") + 1))
sent_at=$(now_ms)
ctl scan "$sample/tree" || fail "scan: $ctl_out"
engine_holds "$from" || fail "the engine never took the held file of the folder"
sleep 0.5
timed am_off_folder_scan config-global "$scratch/am_off.json"
held_answer folder_scan "$sent_at"
zv_wait_gone "$watcher" 20 || fail "the folder scan did not end: $(cat "$watch")"
cat "$watch"
! grep -qF "stopped: completed" "$watch" || fail "a cut scan reported completed: $(cat "$watch")"
grep -qF "stopped: " "$watch" || fail "no end of the scan: $(cat "$watch")"
am_on_after_give_up

# 3. A stop with a file scan held in the engine.
worker=$(zv_last_worker "$log")
from=$(($(wc -l <"$log") + 1))
( "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$sample/hang.txt" >/dev/null 2>&1 || true ) &
real_bg+=("$!")
engine_holds "$from" || fail "the engine never took the held file"
sleep 0.5
t0=$(now_ms)
ctl stop || fail "zvamctl stop: $ctl_out"
zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
echo "answer-ms stop_to_monitor_gone $(($(now_ms) - t0))"
[ -z "$worker" ] || zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
zv_wait_for "$log" "[MODULE] Release all modules done" 10 || fail "the modules were not released"
zv_wait_for "$log" "[DAEMON] Child process exited with status 0" 10 ||
  fail "the worker did not end by its orderly road: $(grep -F 'Child process exited' "$log" | tail -n 1)"
echo "PASS $case_name"
