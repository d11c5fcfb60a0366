#!/usr/bin/env bash
# timeout: 120
# The whole daemon: the synchronous scan (`am_scan_sync_manual`) reports for every path
# what happened to it, as scan control recorded it: a clean file is counted and not
# listed; a detected file is listed as quarantined with its quarantine id and is gone; a
# file whose quarantine fails (larger than the quarantine takes) is listed with the
# quarantine's failure code and stays; a file in an excluded folder is listed with the
# exclusion as its code and stays; a missing path and a symbolic link are listed with
# their error (-2, -40), the link not followed. A scan for a VM without configuration
# cannot run and says so in its error code.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample/excluded"
echo "nothing to see" >"$sample/clean.txt"
test_file_text >"$sample/virus.com"
test_file_text >"$sample/excluded/virus.com"
{ printf 'ZV_DEMO_PATTERN_MARKER\n'; head -c 2000000 /dev/zero; } >"$sample/big.bin"
ln -s "$sample/clean.txt" "$sample/link.com"

cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
      "ExceptionDirListId": 2, "ActionMode": 2, "FirstAction": 3, "SecondAction": 1,
      "ActionOther": 3, "TypeAction0": 3, "TypeAction1": 3, "TypeAction2": 3,
      "TypeAction3": 3, "TypeAction4": 3, "TypeAction5": 3, "ActionGeneric": 3 }
  ],
  "DirLists": [
    { "Id": 1, "Name": "scanned", "Items": "$sample" },
    { "Id": 2, "Name": "excluded", "Items": "$sample/excluded" }
  ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

reply=""
# sync_scan VM PATH...   the reply text of a synchronous scan with quarantine as action
sync_scan() {
  local vm=$1 list="" p
  shift
  for p in "$@"; do list+="${list:+,}\"$p\""; done
  ctl -v "$vm" call am_scan_sync_manual \
    "{\"request\": {\"batchID\": \"b-1\", \"traceID\": \"t-1\", \"action\": 3, \"fileLists\": [$list]}}" ||
    fail "am_scan_sync_manual: $ctl_out"
  reply=$({ grep -oE '"reply":[[:space:]]*".*"' <<<"$ctl_out" || true; } |
          sed -E 's/^"reply":[[:space:]]*"//; s/"$//; s/\\"/"/g')
  [ -n "$reply" ] || fail "no reply: $ctl_out"
}
# entry PATH   the reply's event object of PATH (empty when it is not listed)
entry() {
  local quoted
  quoted=$(sed 's/[.[\*^$]/\\&/g' <<<"$1")
  grep -oE "\"path\":\"$quoted\",\"virusName\":\"[^\"]*\",\"virusMajorType\":-?[0-9]+,\"action\":-?[0-9]+,\"quarantineID\":\"[^\"]*\",\"errorCode\":-?[0-9]+" <<<"$reply" || true
}
expect() { # expect PATH EXTENDED-REGEX-OF-ITS-ENTRY-TAIL
  local e
  e=$(entry "$1")
  [ -n "$e" ] || fail "$1 not listed: $reply"
  grep -qE "$2" <<<"$e" || fail "$1 reported as $e (wanted $2)"
}

sync_scan "$host_vm" "$sample/clean.txt" "$sample/virus.com" "$sample/big.bin" \
  "$sample/excluded/virus.com" "$sample/missing" "$sample/link.com"
grep -qE '^\{"errorCode":0,"batchID":"b-1","traceID":"t-1","numOfFileScanned":3,"numOfFileInfected":2,' <<<"$reply" ||
  fail "wrong totals: $reply"
[ -z "$(entry "$sample/clean.txt")" ] || fail "the clean file is listed: $reply"
expect "$sample/virus.com" '"virusName":"Eicar_test_file",.*"action":3,"quarantineID":"[^"]+\.qtn","errorCode":0$'
[ ! -e "$sample/virus.com" ] || fail "the quarantined file is still there"
expect "$sample/big.bin" '"virusName":"Demo_Marker",.*"action":3,"quarantineID":"","errorCode":-77$'
[ -e "$sample/big.bin" ] || fail "the file whose quarantine failed is gone"
expect "$sample/excluded/virus.com" '"virusName":"",.*"action":1,"quarantineID":"","errorCode":6$'
[ -e "$sample/excluded/virus.com" ] || fail "the excluded file is gone"
expect "$sample/missing" '"action":1,"quarantineID":"","errorCode":-2$'
expect "$sample/link.com" '"action":1,"quarantineID":"","errorCode":-40$'
[ -L "$sample/link.com" ] && [ -e "$sample/clean.txt" ] || fail "the link or its target was touched"

# A VM without a manual-scan configuration: scan control scans nothing.
sync_scan vm-unconfigured "$sample/clean.txt"
grep -qE '^\{"errorCode":253,.*"numOfFileScanned":0,"numOfFileInfected":0,' <<<"$reply" ||
  fail "a scan that could not run was not reported as such: $reply"
expect "$sample/clean.txt" '"action":1,"quarantineID":"","errorCode":3$'
real_stop
echo "PASS $case_name"
