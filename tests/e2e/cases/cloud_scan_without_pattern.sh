#!/usr/bin/env bash
# Cloud scan turned on while only the local pattern is installed: scan control is left
# without an engine and refuses every scan, so the configuration is answered with a
# failure (it once answered 0). Turned off again, the local engine starts and the
# answer is 0. Where the cloud client is not available at all, scan control keeps
# cloud scan off and scans locally: then the answer is 0 too.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
ls "$scratch/var/opt/zv_agent/patterns" | grep -q '^quilm' && fail "a cloud pattern is installed"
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
if grep -qF "QUILM is not available. Turn off QUILM" "$log"; then
  [ $rc = 0 ] || fail "cloud scan kept off, the configuration refused: $ctl_out"
  echo "cloud client not available: cloud scan kept off"
else
  [ $rc = 1 ] || fail "cloud scan on without its pattern answered $rc: $ctl_out"
  grep -qF "am_set_global_config failed: rc=-1" <<<"$ctl_out" || fail "zvamctl said: $ctl_out"
  zv_wait_for "$log" "cloud scan is on but the scan engine did not start" 5 ||
    fail "no line for the refused scans"
fi
global false
ctl config-global "$scratch/global_config.json" || fail "cloud scan off: $ctl_out"
real_stop
echo "PASS $case_name"
