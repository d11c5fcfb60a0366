#!/usr/bin/env bash
# timeout: 150
# The whole daemon with its pattern file misnamed ('qrd$kfm.345' typed unquoted into a
# shell becomes qrd.345): no scan engine starts. Every answer that depends on it says
# that the scan engine is not running and why, with a refusal's exit status: the global
# configuration (once "taken", "features running: AM"), the VM's (once "taken"), the
# file scan (once "no manual-scan configuration to scan with") and the folder scan
# (once "rc=-1").
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
patterns=$scratch/var/opt/zv_agent/patterns
mv "$patterns"/qrd\$kfm.* "$patterns/qrd.345"
real_start
cat >"$scratch/global_config.json" <<JSON
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
sample=$scratch/sample
mkdir -p "$sample"
test_file_text >"$sample/t.com"
why="the scan engine is not running: pattern not found (no pattern file 'qrd\$kfm.NNN'"

run 1 config-global "$scratch/global_config.json"
grep -qF "$why" <<<"$ctl_out" || fail "config-global gave no reason: $ctl_out"
! grep -qE "taken|features running" <<<"$ctl_out" || fail "config-global said taken: $ctl_out"
for entry in "${zv_am_modules[@]}"; do
  zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/${entry%%:*} successfully" 30 ||
    fail "module ${entry%%:*} did not start"
done
zv_wait_for "$log" "TELVEX pattern not found." 5 || fail "no log line of the missing pattern"

cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [ { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
                   "ActionMode": 2, "FirstAction": 3, "SecondAction": 1 } ],
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "/srv" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
# Stored, sent again once an engine starts; said so, with why nothing scans with it yet
# (it once answered "taken").
run 1 config-vm "$host_vm" "$scratch/vm_config.json"
grep -qF "$why" <<<"$ctl_out" || fail "config-vm gave no reason: $ctl_out"
grep -qF "the configuration is kept and applied when the engine starts" <<<"$ctl_out" ||
  fail "config-vm did not say the configuration is kept: $ctl_out"
! grep -qF "taken" <<<"$ctl_out" || fail "config-vm said taken: $ctl_out"

run 2 scan "$sample/t.com"
grep -qF "$why" <<<"$ctl_out" || fail "scan FILE gave no reason: $ctl_out"
! grep -qF "no manual-scan configuration" <<<"$ctl_out" || fail "scan FILE blamed the configuration: $ctl_out"
[ -e "$sample/t.com" ] || fail "t.com is gone"

run 2 scan "$sample"
grep -qF "zvamctl: scan refused: $why" <<<"$ctl_out" || fail "scan DIR gave no reason: $ctl_out"
! grep -qF "rc=-1" <<<"$ctl_out" || fail "scan DIR said only rc=-1: $ctl_out"

real_stop

# The pattern named right and the daemon started again: the engine starts, and the VM
# configuration refused above was kept: the file scan runs with it.
mv "$patterns/qrd.345" "$patterns/qrd\$kfm.345"
real_start
zv_wait_for "$log" "reload: configuration of VM $host_vm sent again, rc=0" 60 ||
  fail "the kept VM configuration was not sent again at start"
run 1 scan "$sample/t.com"
grep -qF "t.com: detected Eicar_test_file" <<<"$ctl_out" ||
  fail "not scanned with the kept VM configuration: $ctl_out"
real_stop
echo "PASS $case_name"
