#!/usr/bin/env bash
# Cloud scan turned on while only the local pattern is installed: scan control is left
# without an engine and refuses every scan, so the configuration is answered with a
# refusal that says why (it once answered 0, then a bare rc=-1). Turned off again, the local engine starts and the
# answer is 0; turned on again while that engine runs, it is refused again with why (the
# engine kept), each time it is sent. The installation always holds the cloud client (libkesp_quilm.so beside
# scan control), so scan control must bind it: a daemon that says the client is not
# available and keeps cloud scan off has lost it, and fails this case.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
ls "$scratch/var/opt/zv_agent/patterns" | grep '^quilm' >/dev/null && fail "a cloud pattern is installed"
real_start
global() {
  cat >"$scratch/global_config.json" <<JSON
{
  "QuilmEnable": $1,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
}
global true
rc=0
ctl config-global "$scratch/global_config.json" || rc=$?
for entry in "${zv_am_modules[@]}"; do
  lib=${entry%%:*}
  zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30 ||
    fail "module $lib did not start"
done
[ -f "$scratch/opt/zv_agent/lib/libkesp_quilm.so" ] || fail "the installation has no cloud client"
if grep -qF "QUILM is not available. Turn off QUILM" "$log"; then
  fail "scan control did not bind the installed cloud client"
fi
[ $rc = 1 ] || fail "cloud scan on without its pattern answered $rc: $ctl_out"
grep -qF "am_set_global_config refused: the scan engine is not running: cloud scan is on but the scan engine did not start (is its pattern missing?)" \
  <<<"$ctl_out" || fail "zvamctl said: $ctl_out"
zv_wait_for "$log" "cloud scan is on but the scan engine did not start" 5 ||
  fail "no line for the refused scans"
global false
ctl config-global "$scratch/global_config.json" || fail "cloud scan off: $ctl_out"

# Cloud scan on while the local engine runs: the new engine does not start, the running
# one stays. That is answered with a failure too, each time (it was answered "global
# configuration taken (changed)", exit 0, as if cloud scan ran), and the engine kept
# scans on with the local pattern.
sample=$scratch/sample
mkdir -p "$sample"
real_vm_config_file 1 1 1
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
global true
for attempt in 1 2; do
  rc=0
  ctl config-global "$scratch/global_config.json" || rc=$?
  echo "\$ zvamctl config-global (cloud scan on, an engine running; attempt $attempt)"; echo "$ctl_out"
  [ $rc = 1 ] || fail "cloud scan on with an engine running answered $rc (attempt $attempt): $ctl_out"
  grep -qF "am_set_global_config refused: cloud scan is not running: the scan engine could not be started for it (is its pattern 'quilm\$oth.NNN' missing?); the running engine stays and scans with the local pattern" \
    <<<"$ctl_out" || fail "attempt $attempt said: $ctl_out"
  ! grep -qF "taken" <<<"${ctl_out%%refused*}" || fail "attempt $attempt said taken: $ctl_out"
  test_file_text >"$sample/t$attempt.com"
  rc=0
  ctl scan "$sample/t$attempt.com" || rc=$?
  [ $rc = 1 ] && grep -qF "t$attempt.com: detected Eicar_test_file" <<<"$ctl_out" ||
    fail "the engine kept did not find the test file (exit $rc): $ctl_out"
done
global false
ctl config-global "$scratch/global_config.json" || fail "cloud scan off again: $ctl_out"
real_stop
echo "PASS $case_name"
