#!/usr/bin/env bash
# timeout: 240
# The whole daemon: a manual scan of the host whose file the scan engine holds for
# seconds is ended by `am_stop_vm`; the stop waits its bounded share for that file and
# gives up on it, so the stopped task stays until the file comes back. A new scan of
# the host started meanwhile was refused ("starting vm scan failed(rc=-1,task_alive=0)")
# because the stopped task still held the VM's place; now it runs beside it and
# completes, and the late file, when it comes back, is counted in neither scan.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_cmd_road.sh"

# Three rows of 10 s each (the most one row may take): a file that holds all three
# markers is in the engine for 30 s, long after the stop, however loaded the machine.
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
for m in A B C; do
  echo "sig text:ZV_LONG_${m}_MARKER Long_$m 0 Virus 3 2 delay=10000" >>"$pattern"
done
ZV_REAL_PATTERN_FILE=$pattern real_setup
real_start
real_am_on '"NumWorker": 2,'

long=$scratch/long
mkdir -p "$long"
for i in 1 2 3 4; do printf 'ZV_LONG_A_MARKER ZV_LONG_B_MARKER ZV_LONG_C_MARKER %d\n' "$i" >"$long/slow$i.txt"; done
plain=$scratch/plain
mkdir -p "$plain"
for i in 1 2 3; do echo "plain $i" >"$plain/p$i.txt"; done

ctl scan "$long" || fail "scan $long: $ctl_out"
zv_wait_for "$log" "$long/slow" 30 || fail "no file of the first scan reached the engine"
sleep 0.5 # the file is in the engine for many seconds more
ctl -v "$host_vm" call am_stop_vm || fail "am_stop_vm: $ctl_out"
wait_scan_end 60
[ "${scan_end%%|*}" = 9006 ] || fail "the first scan did not end as cancelled: $scan_end"
grep -aqF "can't be free because of refcnt" "$log" ||
  fail "the stop did not give up on the file in the engine: the case shows nothing"

# The late file is still in the engine: the new scan of the host starts all the same.
ctl scan "$plain" || fail "scan $plain: $ctl_out"
ends=""
polls=$(zv_polls 120 0.2)
for ((i = 0; i < polls; i++)); do
  ends=$(journal_texts | grep -E '^900[2368]\|' || true)
  [ "$(grep -c . <<<"$ends")" -ge 2 ] && break
  sleep 0.2
done
[ "$(grep -c . <<<"$ends")" -ge 2 ] || fail "the second scan did not end: $ends"
second=$(tail -n 1 <<<"$ends")
[ "${second%%|*}" = 9002 ] || fail "the second scan did not complete: $second"
! journal_texts | grep -F "starting vm scan failed" >/dev/null || fail "a scan was refused: $(journal_texts | tr '\n' ' ')"
grep -aqF "stopped earlier still has files in the scan engine" "$log" ||
  fail "the second scan did not start while the stopped task's file was in the engine (too slow a machine?)"
# The late file comes back; it counts nowhere, and the daemon stops in order.
zv_wait_for "$log" "after its stopped task's report" 60 || fail "the late file never came back"
real_stop
echo "PASS $case_name"
