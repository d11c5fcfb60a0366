#!/usr/bin/env bash
# timeout: 240
# The whole daemon: an engine update (`zvamctl call am_update_engine`, the reload of scan
# control) while a file scan is in the engine for some seconds. The unload gives up on
# the call still inside scan control; the reload is not lost: once the scan has
# returned, the module manager loads and starts scan control again ("done late"), and
# the next `zvamctl scan FILE` scans (the test file detected) instead of saying there is
# no manual-scan configuration to scan with. While the reload waits, a file scan, a
# folder scan and the status each say that scan control is being reloaded and waits for
# a call still inside the engine (the words a global configuration gives for it), with
# a non-zero exit, and change nothing.
. "$(dirname "$0")/../zv_am_real.sh"

# The held file matches three rows of 10 s each (the most one row holds): 30 s in the
# engine, room for the three questions below on a loaded machine.
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
for m in A B C; do
  echo "sig text:ZV_HUNG_${m}_MARKER Hung_$m 0 Virus 3 2 delay=10000" >>"$pattern"
done
ZV_REAL_PATTERN_FILE=$pattern
real_setup
real_vm_config_file 3 2 3
real_start
real_am_on
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

scanctrl="/opt/zv_agent/lib/libkesp_scanctrl.so(4706304)" # 0x47d000
mkdir -p "$scratch/slow" "$scratch/sample"
printf 'ZV_HUNG_A_MARKER ZV_HUNG_B_MARKER ZV_HUNG_C_MARKER\n' >"$scratch/slow/hung.bin"
timeout "$(zv_load_bound 120)" "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$scratch/slow/hung.bin" \
  >"$scratch/slowscan.out" 2>&1 &
slowscan=$!
real_bg+=("$slowscan")
zv_wait_for "$log" "$scratch/slow/hung.bin" 30 || fail "the scan never reached its file"
kill -0 "$slowscan" 2>/dev/null || fail "the file scan ended at once: $(cat "$scratch/slowscan.out")"

ctl call am_update_engine || fail "am_update_engine: $ctl_out"
zv_wait_for "$log" "[MODULE] Reload module($scanctrl) waits: " 30 ||
  fail "the reload did not wait for the scan inside scan control"

# While it waits: every scan, and the status, says why nothing scans (they once said
# "no manual-scan configuration to scan with", "am_scan_enqueue_manual failed: rc=-1"
# and "anti-malware scan: none").
waits="scan control is being reloaded: a call is still inside its previous load (a scan engine call that has not returned)"
test_file_text >"$scratch/sample/t.com"
for what in "scan $scratch/sample/t.com" "scan $scratch/sample" status; do
  rc=0
  # shellcheck disable=SC2086 # the words are the command's arguments
  ctl $what || rc=$?
  printf '$ zvamctl %s\n%s\n(exit %d)\n' "$what" "$ctl_out" "$rc"
  ! grep -qF "[MODULE] Reload module($scanctrl) done late" "$log" ||
    fail "the reload ended before zvamctl $what was answered: no check"
  [ "$rc" != 0 ] || fail "zvamctl $what exited 0 while scan control is being reloaded: $ctl_out"
  grep -qF "$waits" <<<"$ctl_out" || fail "zvamctl $what did not say why: $ctl_out"
  ! grep -qE "no manual-scan configuration|rc=-1|anti-malware scan: none|detected" <<<"$ctl_out" ||
    fail "zvamctl $what gave another answer: $ctl_out"
done
[ -e "$scratch/sample/t.com" ] || fail "t.com is gone"
zv_wait_for "$log" "[MODULE] Reload module($scanctrl) done late, after the calls left inside its previous load returned" 60 ||
  fail "the reload did not finish once the scan returned"
wait "$slowscan" 2>/dev/null || true
zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/libkesp_scanctrl.so successfully" 30 ||
  fail "scan control did not start again"

# Scanning works again (the configurations reach the new scan control).
limit=$(zv_load_bound 20)
for ((i = 0; i < limit * 5; i++)); do
  rc=0
  ctl scan "$scratch/sample/t.com" || rc=$?
  [ $rc = 1 ] && break
  sleep 0.2
done
grep -qE "^$scratch/sample/t\.com: detected Eicar_test_file, action quarantine done" <<<"$ctl_out" ||
  fail "no detection after the engine update: $ctl_out"
ctl status || fail "status after the engine update: $ctl_out"
grep -qF "anti-malware scan: " <<<"$ctl_out" || fail "status after the engine update: $ctl_out"
real_stop
echo "PASS $case_name"
