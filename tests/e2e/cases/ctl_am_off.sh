#!/usr/bin/env bash
# timeout: 150
# The whole daemon: a global configuration without feature AM unloads every anti-malware
# module; `zvamctl config-global` says which features run and that AM is off, and
# `zvamctl scan` of a folder or of a file then fails with the reason instead of
# answering "queued". With AM on again, the scan runs.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
echo plain >"$sample/a.txt"

echo '{}' >"$scratch/empty.json"
run 0 config-global "$scratch/empty.json"
grep -qxF "features running: none" <<<"$ctl_out" || fail "no feature list: $ctl_out"
grep -qF "feature AM is off: no anti-malware module runs" <<<"$ctl_out" || fail "AM off not said: $ctl_out"
# (the modules are unloaded within the command)
zv_wait_for "$log" "[MODULE] Stop module /opt/zv_agent/lib/libkesp_full_scan.so successfully" 10 ||
  fail "the AM modules did not unload"

run 2 scan "$sample"
grep -qF "scan refused: feature AM is off" <<<"$ctl_out" || fail "no reason: $ctl_out"
! grep -qF "queued" <<<"$ctl_out" || fail "queued while AM is off: $ctl_out"
run 2 scan "$sample/a.txt"
grep -qF "feature AM is off" <<<"$ctl_out" || fail "no reason: $ctl_out"

run 0 config-global "$scratch/global_config.json"
grep -qxF "features running: AM" <<<"$ctl_out" || fail "AM not running: $ctl_out"
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "stopped: completed, 1 files, 0 detections" "$scratch/watch.out" ||
  fail "no scan with AM on again: $(cat "$scratch/watch.out")"
real_stop
echo "PASS $case_name"
