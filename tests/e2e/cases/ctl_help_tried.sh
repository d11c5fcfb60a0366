#!/usr/bin/env bash
# timeout: 240
# What `zvamctl ... --help` says, tried on the whole daemon:
# - config-vm while feature AM is off (a fresh daemon) is taken, exit 0, and the engine
#   that starts with AM is given it;
# - config-global says when the quarantine has no room (MaxQuarantinedSpaceMB and
#   MaxQuarantinedFileSizeB left out), and a quarantine's -77 then says why in words;
# - a folder scan with no stored configuration quarantines, and nothing follows a failed
#   quarantine: the file stays where it is.
. "$(dirname "$0")/../zv_am_real.sh"

guest=1111-2222-3333 # no stored configuration: a folder scan takes the defaults
sample=$scratch/sample

# help_says COMMAND TEXT   the help of COMMAND says TEXT (its lines joined by one space)
help_says() {
  run 0 "$1" --help
  tr -s ' \n' '  ' <<<"$ctl_out" | grep -qF -- "$2" || fail "the help of $1 does not say: $2"
}
# folder_scan VM DIR   the folder scan of DIR for VM, watched until it stops; the watch's
#   output in $scratch/watch.out
folder_scan() {
  local vm=$1 dir=$2 watcher i
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  run 0 -v "$vm" scan "$dir"
  zv_wait_gone "$watcher" 60 || fail "the scan did not stop: $(cat "$scratch/watch.out")"
  cat "$scratch/watch.out"
}
# am_on FILE   config-global FILE turns AM on; waits for the AM modules
am_on() {
  local entry lib
  run 0 config-global "$1"
  for entry in "${zv_am_modules[@]}"; do
    lib=${entry%%:*}
    zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30 ||
      fail "module $lib did not start"
  done
}

real_setup
mkdir -p "$scratch/var/opt/zv_agent/guests/$host_vm" "$scratch/var/opt/zv_agent/guests/$guest" \
  "$sample/walk"
test_file_text >"$sample/host.com"
test_file_text >"$sample/walk/walked.com"
real_start

# A fresh daemon: AM is off. A VM configuration is taken all the same.
help_says config-vm "While feature AM is off it is taken (exit 0): nothing scans with it until AM is turned on, and the engine that then starts is given it."
real_vm_config_file 3 1 3
run 0 config-vm "$host_vm" "$scratch/vm_config.json"
grep -qxF "configuration of VM $host_vm taken" <<<"$ctl_out" || fail "not taken: $ctl_out"

# AM on, the quarantine without room: the reply says so.
help_says config-global "a document without them (or with either 0) gives it no room at all, and the reply says so"
cat >"$scratch/no_room.json" <<JSON
{ "QuilmEnable": false, "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ] }
JSON
am_on "$scratch/no_room.json"
no_room="the quarantine has no room (MaxQuarantinedSpaceMB or MaxQuarantinedFileSizeB missing or 0): every quarantine fails (result -77) and the file stays where it is"
grep -qxF "$no_room" <<<"$ctl_out" || fail "no room not said: $ctl_out"
zv_wait_for "$log" "[ZVAM] reload: configuration of VM $host_vm sent again, rc=0" 30 ||
  fail "the engine was not given the configuration sent while AM was off"

# The host's file scan takes that configuration; -77 says why.
words="result -77: the file is larger than the quarantine takes, or the quarantine is full; a global configuration without MaxQuarantinedSpaceMB or MaxQuarantinedFileSizeB (or with either 0) gives the quarantine no room at all)"
run 1 scan "$sample/host.com"
grep -qF "host.com: detected Eicar_test_file, action quarantine failed ($words" <<<"$ctl_out" ||
  fail "no words for -77: $ctl_out"
[ -e "$sample/host.com" ] || fail "host.com is gone"

# The folder scan of a VM with no stored configuration: nothing follows the failed
# quarantine.
help_says scan "where none is stored, the defaults apply: all files, and a detected file is quarantined; nothing follows a failed quarantine: a file the quarantine cannot take (no room: see config-global) stays where it is, named with the quarantine's failure."
folder_scan "$guest" "$sample/walk"
grep -qF "action quarantine failed ($words" "$scratch/watch.out" ||
  fail "the quarantine did not fail for want of room: $(cat "$scratch/watch.out")"
grep -F "walked.com" "$scratch/watch.out" | grep -F ", then" >/dev/null &&
  fail "an action followed the failed quarantine: $(cat "$scratch/watch.out")"
[ -e "$sample/walk/walked.com" ] || fail "walked.com is gone"

# With room, the same defaults quarantine.
real_am_on
grep -qF "the quarantine has no room" <<<"$ctl_out" && fail "no room said with room: $ctl_out"
folder_scan "$guest" "$sample/walk"
grep -qF "action quarantine, quarantine id" "$scratch/watch.out" ||
  fail "the defaults did not quarantine: $(cat "$scratch/watch.out")"
[ ! -e "$sample/walk/walked.com" ] || fail "walked.com is still there"
real_stop
echo "PASS $case_name"
