#!/usr/bin/env bash
# timeout: 180
# The whole daemon on a root set up as the README says (guests/<vm>/ made, nothing in
# it): the first quarantine of a VM makes its folder `quarantined` (root's, 0700, not
# a link), whichever road quarantines: the file scan of the host and of a guest VM, the
# folder scan of another guest VM. A VM without guests/<vm>/ gets -95, and both -95
# and -77 reach the zvamctl user with words; the file stays. The first file scan of a
# fresh root once failed with -95, as only a folder scan made the folder.
. "$(dirname "$0")/../zv_am_real.sh"

guests=$scratch/var/opt/zv_agent/guests
guest=1111-2222-3333 # guests/<vm>/ made, as the README says
walked=2222-3333-4444 # guests/<vm>/ made; quarantined by a folder scan
homeless=3333-4444-5555 # no guests/<vm>/
real_setup
mkdir -p "$guests/$guest" "$guests/$walked"
real_start
real_am_on
for vm in "$host_vm" "$guest" "$walked" "$homeless"; do
  [ ! -e "$guests/$vm/quarantined" ] || fail "guests/$vm/quarantined exists before any scan"
done
sample=$scratch/sample
mkdir -p "$sample/walk"
test_file_text >"$sample/host.com"
test_file_text >"$sample/guest.com"
test_file_text >"$sample/homeless.com"
test_file_text >"$sample/walk/walked.com"
{ printf 'ZV_DEMO_PATTERN_MARKER\n'; head -c 2000000 /dev/zero; } >"$sample/big.bin"

# Quarantine first, pass second: a failed quarantine leaves the file where it is.
real_vm_config_file 3 1 3
for vm in "$host_vm" "$guest" "$homeless"; do
  ctl config-vm "$vm" "$scratch/vm_config.json" || fail "config-vm $vm: $ctl_out"
done

# store_made VM   the VM's quarantine folder: a folder (no link), root's, 0700
store_made() {
  local dir=$guests/$1/quarantined
  [ -d "$dir" ] && [ ! -L "$dir" ] || fail "no quarantine folder for $1: $(ls -la "$guests/$1")"
  [ "$(stat -c %u:%a "$dir")" = "0:700" ] || fail "guests/$1/quarantined is $(stat -c %u:%a "$dir")"
}

# The file scan of the host and of a guest VM: quarantined on the first try.
run 1 scan "$sample/host.com"
grep -qE "^$sample/host\.com: detected Eicar_test_file, action quarantine done, quarantine id " \
  <<<"$ctl_out" || fail "the host's first file scan did not quarantine: $ctl_out"
[ ! -e "$sample/host.com" ] || fail "host.com is still there"
store_made "$host_vm"
run 1 -v "$guest" scan "$sample/guest.com"
grep -qF "guest.com: detected Eicar_test_file, action quarantine done" <<<"$ctl_out" ||
  fail "the guest's first file scan did not quarantine: $ctl_out"
store_made "$guest"

# Larger than the quarantine takes (real_am_on: 1 MiB): -77, in words.
run 1 scan "$sample/big.bin"
grep -qF "action quarantine failed (result -77: the file is larger than the quarantine takes" \
  <<<"$ctl_out" || fail "no words for -77: $ctl_out"
[ -e "$sample/big.bin" ] || fail "big.bin is gone"

# No guests/<vm>/: nothing is made, -95 in words, the file stays.
run 1 -v "$homeless" scan "$sample/homeless.com"
grep -qF "action quarantine failed (result -95: the VM's quarantine folder could not be made or used" \
  <<<"$ctl_out" || fail "no words for -95: $ctl_out"
[ -e "$sample/homeless.com" ] || fail "homeless.com is gone"
[ ! -e "$guests/$homeless" ] || fail "guests/$homeless was made"

# The folder scan of another guest VM quarantines into a folder made the same way.
real_scan_watched_vm() {
  local out=$scratch/watch.out watcher i
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  ctl -v "$walked" scan "$sample/walk" || fail "scan: $ctl_out"
  zv_wait_gone "$watcher" 60 || fail "the scan did not stop: $(cat "$out")"
  grep -qF "action quarantine, quarantine id" "$out" || fail "the folder scan did not quarantine: $(cat "$out")"
}
real_scan_watched_vm
[ ! -e "$sample/walk/walked.com" ] || fail "walked.com is still there"
store_made "$walked"
real_stop
echo "PASS $case_name"
