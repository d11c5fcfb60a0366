#!/usr/bin/env bash
# timeout: 240
# The whole daemon: an engine update (`zvamctl call am_update_engine`, the reload of scan
# control) while a file scan is in the engine for some seconds. The unload gives up on
# the call still inside scan control; the reload is not lost: once the scan has
# returned, the module manager loads and starts scan control again ("done late"), and
# the next `zvamctl scan FILE` scans (the test file detected) instead of saying there is
# no manual-scan configuration to scan with.
. "$(dirname "$0")/../zv_am_real.sh"

hang_ms=4000
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
echo "sig text:ZV_HUNG_SCAN_MARKER Hung_Marker 0 Virus 3 2 delay=$hang_ms" >>"$pattern"
ZV_REAL_PATTERN_FILE=$pattern
real_setup
real_vm_config_file 3 2 3
real_start
real_am_on
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

scanctrl="/opt/zv_agent/lib/libkesp_scanctrl.so(4706304)" # 0x47d000
mkdir -p "$scratch/slow" "$scratch/sample"
printf 'ZV_HUNG_SCAN_MARKER\n' >"$scratch/slow/hung.bin"
timeout 120 "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$scratch/slow/hung.bin" \
  >"$scratch/slowscan.out" 2>&1 &
slowscan=$!
real_bg+=("$slowscan")
zv_wait_for "$log" "$scratch/slow/hung.bin" 30 || fail "the scan never reached its file"
kill -0 "$slowscan" 2>/dev/null || fail "the file scan ended at once: $(cat "$scratch/slowscan.out")"

ctl call am_update_engine || fail "am_update_engine: $ctl_out"
zv_wait_for "$log" "[MODULE] Reload module($scanctrl) waits: " 30 ||
  fail "the reload did not wait for the scan inside scan control"
zv_wait_for "$log" "[MODULE] Reload module($scanctrl) done late, after the calls left inside its previous load returned" 60 ||
  fail "the reload did not finish once the scan returned"
wait "$slowscan" 2>/dev/null || true
zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/libkesp_scanctrl.so successfully" 30 ||
  fail "scan control did not start again"

# Scanning works again (the configurations reach the new scan control).
test_file_text >"$scratch/sample/t.com"
limit=$(zv_load_bound 20)
for ((i = 0; i < limit * 5; i++)); do
  rc=0
  ctl scan "$scratch/sample/t.com" || rc=$?
  [ $rc = 1 ] && break
  sleep 0.2
done
grep -qE "^$scratch/sample/t\.com: detected Eicar_test_file, action quarantine done" <<<"$ctl_out" ||
  fail "no detection after the engine update: $ctl_out"
real_stop
echo "PASS $case_name"
