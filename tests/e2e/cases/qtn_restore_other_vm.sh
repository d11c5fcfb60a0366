#!/usr/bin/env bash
# timeout: 150
# The whole daemon: the quarantine restores the host's files only. A restore that names
# another VM than the host restores nothing, not even a host file of that id (it once
# printed "restored" and brought the host's file back), says so in words and exits 1;
# the host's restore of the same id then brings the file back. A guest VM's file restored
# without -v names the VM it belongs to.
. "$(dirname "$0")/../zv_am_real.sh"

guest=1111-2222-3333
real_setup
mkdir -p "$scratch/var/opt/zv_agent/guests/$guest"
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
test_file_text >"$sample/t.com"
real_vm_config_file 3 1 3
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
rc=0
ctl scan "$sample/t.com" || rc=$?
[ $rc = 1 ] || fail "scan exited $rc: $ctl_out"
id=$(sed -n "s|^$sample/t\.com: detected .*, quarantine id \([^ ]*\)\$|\1|p" <<<"$ctl_out")
[ -n "$id" ] && [ ! -e "$sample/t.com" ] || fail "not quarantined: $ctl_out"

for vm in "$guest" 9999-9999-9999; do
  rc=0
  ctl -v "$vm" quarantine restore "$id" || rc=$?
  [ $rc = 1 ] || fail "restore for VM $vm exited $rc: $ctl_out"
  grep -qxF "zvamctl: $id not restored: only the host's (VM 0000-0000-0000) quarantined files are restored; nothing was restored" \
    <<<"$ctl_out" || fail "restore for VM $vm said: $ctl_out"
  [ ! -e "$sample/t.com" ] || fail "a restore for VM $vm brought the host's file back"
done
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$id " <<<"$ctl_out" || fail "$id is no longer listed: $ctl_out"

ctl -v "$host_vm" quarantine restore "$id" || fail "the host's restore: $ctl_out"
[ "$ctl_out" = "$id restored" ] || fail "the host's restore said: $ctl_out"
cmp -s "$sample/t.com" <(test_file_text) || fail "the restored file differs"

# A guest VM's quarantined file restored without -v (the host's restore): the host's store
# has no such id, so it is refused, and the words name the VM the file belongs to (they
# said "no quarantined file has that id" while the listing showed it).
ctl config-vm "$guest" "$scratch/vm_config.json" || fail "config-vm of $guest: $ctl_out"
test_file_text >"$sample/g.com"
rc=0
ctl -v "$guest" scan "$sample/g.com" || rc=$?
[ $rc = 1 ] || fail "the guest's scan exited $rc: $ctl_out"
gid=$(sed -n "s|^$sample/g\.com: detected .*, quarantine id \([^ ]*\)\$|\1|p" <<<"$ctl_out")
[ -n "$gid" ] && [ ! -e "$sample/g.com" ] || fail "the guest's file was not quarantined: $ctl_out"
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$gid  vm=$guest " <<<"$ctl_out" || fail "$gid is not listed for $guest: $ctl_out"
rc=0
ctl quarantine restore "$gid" || rc=$?
echo "\$ zvamctl quarantine restore $gid (a file of VM $guest)"; echo "$ctl_out"
[ $rc = 1 ] || fail "the guest file's restore without -v exited $rc: $ctl_out"
grep -qxF "zvamctl: $gid not restored: it belongs to VM $guest; only the host's (VM 0000-0000-0000) quarantined files are restored; nothing was restored" \
  <<<"$ctl_out" || fail "the guest file's restore without -v said: $ctl_out"
[ ! -e "$sample/g.com" ] || fail "the guest's file was brought back"
rc=0
ctl quarantine restore nosuchid || rc=$?
[ $rc = 1 ] && grep -qxF "zvamctl: nosuchid not restored: no quarantined file has that id" <<<"$ctl_out" ||
  fail "an unknown id (exit $rc): $ctl_out"
ctl help quarantine || fail "help: $ctl_out"
grep -qF "only the host's" <<<"$ctl_out" || fail "the help does not say which files restore brings back: $ctl_out"
real_stop
echo "PASS $case_name"
