#!/usr/bin/env bash
# The example documents of etc/examples are taken as they are shipped by a daemon set up
# like the demonstration's (local pattern only): the global configuration is answered 0
# and starts the modules of feature AM with cloud scan off, and the host's VM
# configuration is answered 0 too; a scan then runs and quarantines with them.
. "$(dirname "$0")/../zv_am_real.sh"

examples=$real_top/etc/examples
real_setup
real_start
ctl config-global "$examples/global_config.json" || fail "global_config.json refused: $ctl_out"
for entry in "${zv_am_modules[@]}"; do
  lib=${entry%%:*}
  zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30 ||
    fail "module $lib did not start with global_config.json"
done
grep -qF "cloud scan is on but the scan engine did not start" "$log" &&
  fail "global_config.json left scan control without an engine"
ctl config-vm "$host_vm" "$examples/vm_config.json" || fail "vm_config.json refused: $ctl_out"

sample=$scratch/sample
mkdir -p "$sample"
echo plain >"$sample/a.txt"
test_file_text >"$sample/t.com"
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "stopped: completed, 2 files, 1 detections" "$scratch/watch.out" ||
  fail "the scan with the example documents: $(cat "$scratch/watch.out")"
[ ! -e "$sample/t.com" ] || fail "the test file was not quarantined"
real_stop
echo "PASS $case_name"
