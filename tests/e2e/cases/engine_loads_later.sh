#!/usr/bin/env bash
# timeout: 180
# The whole daemon: a stored global configuration under which no scan engine starts
# (cloud scan on without its pattern) is sent again at start; the stored VM
# configuration is then refused, and scans say why ("the scan engine is not running:
# cloud scan is on ..."). A good global configuration starts the engine, and from then
# the stored configurations are sent again, as after every engine load: the file scan
# runs with the VM's stored settings without config-vm sent again by hand (it once said
# "no manual-scan configuration").
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
ls "$scratch/var/opt/zv_agent/patterns" | grep '^quilm' >/dev/null && fail "a cloud pattern is installed"
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
test_file_text >"$sample/t.com"
real_vm_config_file 3 1 3
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
# Cloud scan on while the local engine runs: answered with a failure (cloud scan does
# not run; the running engine stays), but in force, so stored.
sed -i 's/"QuilmEnable": false/"QuilmEnable": true/' "$scratch/global_config.json"
rc=0
ctl config-global "$scratch/global_config.json" || rc=$?
[ $rc = 1 ] && grep -qF "cloud scan is not running" <<<"$ctl_out" ||
  fail "cloud scan on with an engine running (exit $rc): $ctl_out"
real_stop

# At start the stored cloud-scan configuration leaves scan control without an engine.
real_start
zv_wait_for "$log" "reload: configuration of VM $host_vm sent again, rc=" 60 ||
  fail "the stored VM configuration was not sent again at start"
rc=0
ctl scan "$sample/t.com" || rc=$?
[ $rc = 2 ] || fail "scan without an engine exited $rc: $ctl_out"
grep -qF "the scan engine is not running: cloud scan is on but the scan engine did not start (is its pattern missing?)" \
  <<<"$ctl_out" || fail "no reason: $ctl_out"

# A good global configuration: the engine starts, the stored VM configuration follows.
from=$(wc -l <"$log")
sed -i 's/"QuilmEnable": true/"QuilmEnable": false/' "$scratch/global_config.json"
ctl config-global "$scratch/global_config.json" || fail "cloud scan off: $ctl_out"
zv_wait_since "$log" "$from" "reload: configuration of VM $host_vm sent again, rc=0" 30 ||
  fail "the stored VM configuration was not sent again after the engine started"
rc=0
ctl scan "$sample/t.com" || rc=$?
[ $rc = 1 ] || fail "the file scan after the engine started exited $rc: $ctl_out"
grep -qF "t.com: detected Eicar_test_file, action quarantine done" <<<"$ctl_out" ||
  fail "not scanned with the stored settings: $ctl_out"
real_stop
echo "PASS $case_name"
