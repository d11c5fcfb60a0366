#!/usr/bin/env bash
# timeout: 180
# The whole daemon: with a stored manual-scan configuration that excludes a folder and
# only reports (every action "pass"), `zvamctl scan DIR` scans DIR with those settings:
# the detection is reported and left where it is, the excluded folder is not scanned.
# A later `call am_scan_enqueue_manual` keeps them too; the user's configuration and
# lists are still stored as sent.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
store=$work/ipc/config.store
sample=$scratch/sample
mkdir -p "$sample/excluded"
echo plain >"$sample/a.txt"
test_file_text >"$sample/t.com"
test_file_text >"$sample/excluded/t.com"

cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "report only", "FileSelection": 1, "ScanDirListId": 1,
      "ExceptionDirListId": 2, "ActionMode": 2, "FirstAction": 1, "SecondAction": 1,
      "ActionOther": 1, "TypeAction0": 1, "TypeAction1": 1, "TypeAction2": 1,
      "TypeAction3": 1, "TypeAction4": 1, "TypeAction5": 1, "ActionGeneric": 1 }
  ],
  "DirLists": [
    { "Id": 1, "Name": "scanned", "Items": "/srv" },
    { "Id": 2, "Name": "excluded", "Items": "$sample/excluded" }
  ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

# check WATCH-OUTPUT   the scan found the one file outside the excluded folder, and left
#   every file where it was
check() {
  grep -qF "detection: Eicar_test_file in $sample/t.com, action pass" "$1" ||
    fail "no detection reported as passed: $(cat "$1")"
  ! grep -qF "$sample/excluded/t.com" "$1" || fail "the excluded folder was scanned: $(cat "$1")"
  grep -qF "stopped: completed, 2 files, 1 detections" "$1" || fail "not the folder's scan: $(cat "$1")"
  [ -e "$sample/t.com" ] && [ -e "$sample/excluded/t.com" ] || fail "a file was acted on"
}

real_scan_watched "$sample" "$scratch/watch1.out"
printf '$ zvamctl scan %s\n%s\n' "$sample" "$ctl_out"
echo "watch:"; cat "$scratch/watch1.out"
check "$scratch/watch1.out"

# The stored manual scan is still the user's, with the folder of the scan.
grep -qF '"Name":"report only"' "$store" || fail "the user's configuration is gone: $(cat "$store")"
grep -qF "\"Items\":\"$sample/excluded\"" "$store" || fail "the exclusion list is gone"
grep -qF '"Items":"/srv"' "$store" || fail "the user's folder list is gone"

"$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch2.out" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl call am_scan_enqueue_manual || fail "am_scan_enqueue_manual: $ctl_out"
zv_wait_gone "$watcher" 60 || fail "the queued scan did not stop: $(cat "$scratch/watch2.out")"
check "$scratch/watch2.out"
real_stop
echo "PASS $case_name"
