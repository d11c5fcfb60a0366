#!/usr/bin/env bash
# timeout: 240
# The whole daemon: a synchronous quarantine refused because the file is larger than the
# hash size limit (a sparse file of 65 MiB, limit 64 MiB; the quarantine names its copy
# by the file's digest) is reported as the refusal it is: the reply lists the file with
# the quarantine action, no quarantine id and error code 2 (never 0), `zvamctl scan`
# says the quarantine failed, and the file stays. A file under the limit is quarantined
# and reported with its id and error code 0.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
cat >"$scratch/global_big.json" <<JSON
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 1024,
  "MaxQuarantinedFileSizeB": 209715200,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
ctl config-global "$scratch/global_big.json" || fail "config-global: $ctl_out"
sample=$scratch/sample
mkdir -p "$sample"
cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
      "ActionMode": 2, "FirstAction": 3, "SecondAction": 1,
      "ActionOther": 3, "TypeAction0": 3, "TypeAction1": 3, "TypeAction2": 3,
      "TypeAction3": 3, "TypeAction4": 3, "TypeAction5": 3, "ActionGeneric": 3 }
  ],
  "MaxHashFileSizeMB": 64,
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$sample" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
big=$sample/big.com
test_file_text >"$big"
truncate -s 65M "$big"
test_file_text >"$sample/small.com"

ctl -v "$host_vm" call am_scan_sync_manual \
  "{\"request\": {\"batchID\": \"b-1\", \"traceID\": \"t-1\", \"action\": 3, \"fileLists\": [\"$big\", \"$sample/small.com\"]}}" ||
  fail "am_scan_sync_manual: $ctl_out"
reply=$(grep -oE '"reply":[[:space:]]*".*"' <<<"$ctl_out" | sed -E 's/^"reply":[[:space:]]*"//; s/"$//; s/\\"/"/g')
grep -qE "\"path\":\"$big\",\"virusName\":\"Eicar_test_file\",\"virusMajorType\":-?[0-9]+,\"action\":3,\"quarantineID\":\"\",\"errorCode\":2}" <<<"$reply" ||
  fail "the refused quarantine was reported as: $reply"
grep -qE "\"path\":\"$sample/small.com\",[^}]*\"action\":3,\"quarantineID\":\"[^\"]+\.qtn\",\"errorCode\":0}" <<<"$reply" ||
  fail "the quarantine under the limit was reported as: $reply"
[ -e "$big" ] || fail "the file whose quarantine was refused is gone"
[ ! -e "$sample/small.com" ] || fail "the quarantined file is still there"
zv_wait_for "$log" "Skip calculating hashes: file size (68157440) > maxHashFileSizeBytes(67108864)" 10 ||
  fail "no hash limit in the log"

# zvamctl says the same in its words.
ctl scan "$big" || true
grep -qF "$big: detected Eicar_test_file, action quarantine failed (result 2)" <<<"$ctl_out" ||
  fail "zvamctl scan said: $ctl_out"
! grep -qF "quarantine done" <<<"$ctl_out" || fail "zvamctl reported the refusal as done: $ctl_out"
[ -e "$big" ] || fail "the file whose quarantine was refused is gone"
real_stop
echo "PASS $case_name"
