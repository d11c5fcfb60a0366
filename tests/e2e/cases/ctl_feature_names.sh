#!/usr/bin/env bash
# timeout: 150
# The whole daemon: `zvamctl config-global` names as running only the features whose
# modules run. A feature name the feature mapping lacks (NOSUCH; "am", as names are
# matched as written) runs nothing and is named as unknown, exit 1: the reply once said
# "features running: AM NOSUCH", and "am" was listed as running with "feature AM is off"
# on the next line.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
global() { # FEATURES
  cat >"$scratch/global_config.json" <<JSON
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ $1 ]
}
JSON
}
unknown() { # NAME
  grep -qxF "zvamctl: feature $1 is unknown: the daemon's feature mapping has no feature of that name (names are matched as written), so nothing runs for it" \
    <<<"$ctl_out" || fail "$1 not named as unknown: $ctl_out"
}

global '{ "Id": 1, "Name": "AM", "State": 1 }, { "Id": 2, "Name": "NOSUCH", "State": 1 },
        { "Id": 3, "Name": "am", "State": 1 }'
rc=0
ctl config-global "$scratch/global_config.json" || rc=$?
echo "\$ zvamctl config-global (AM, NOSUCH, am)"; echo "$ctl_out"
[ $rc = 1 ] || fail "exit $rc: $ctl_out"
grep -qxF "features running: AM" <<<"$ctl_out" || fail "running features: $ctl_out"
unknown NOSUCH
unknown am
! grep -qF "feature AM is off" <<<"$ctl_out" || fail "AM said to be off: $ctl_out"
for entry in "${zv_am_modules[@]}"; do
  zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/${entry%%:*} successfully" 30 ||
    fail "module ${entry%%:*} did not start"
done

global '{ "Id": 3, "Name": "am", "State": 1 }'
rc=0
ctl config-global "$scratch/global_config.json" || rc=$?
echo "\$ zvamctl config-global (am)"; echo "$ctl_out"
[ $rc = 1 ] || fail "exit $rc: $ctl_out"
grep -qxF "features running: none" <<<"$ctl_out" || fail "running features: $ctl_out"
grep -qF "feature AM is off" <<<"$ctl_out" || fail "AM not said to be off: $ctl_out"
unknown am

global '{ "Id": 1, "Name": "AM", "State": 1 }'
ctl config-global "$scratch/global_config.json" || fail "AM alone: $ctl_out"
grep -qxF "features running: AM" <<<"$ctl_out" || fail "running features: $ctl_out"
! grep -qF "unknown" <<<"$ctl_out" || fail "a feature named unknown: $ctl_out"
real_stop
echo "PASS $case_name"
