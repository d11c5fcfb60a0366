#!/usr/bin/env bash
# timeout: 240
# The whole daemon: a file that grows while it is scanned is read no further than it was
# when the scan opened it. The owner (uid 4242) grows its detected file sparsely by
# 500 MiB every 0.1 s from the moment the daemon holds it open (the stand-in engine
# holds the hit 6 s): the scan's hash once read on as long as the file grew (50 GiB in
# 44 s). Now the scan ends within a bound, the worker reads less than 64 MiB for it, and
# the quarantine is refused for the size the file has by then (result -77): the file is
# kept, the store holds nothing. A file grown less far is refused as written meanwhile
# (-117) once its copy, of the size at open, is made.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
# Every action: pass; the hashes wanted, of files up to 64 MiB.
cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
      "ActionMode": 2, "FirstAction": 1, "SecondAction": 1,
      "ActionOther": 1, "TypeAction0": 1, "TypeAction1": 1, "TypeAction2": 1,
      "TypeAction3": 1, "TypeAction4": 1, "TypeAction5": 1, "ActionGeneric": 1 }
  ],
  "MaxHashFileSizeMB": 64, "HashCalcEnabled": 1, "HashSha1Wanted": 1, "HashSha256Wanted": 1,
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$scratch/home" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
file=$user_dir/grows.txt
act_user_run sh -c "printf 'head %s tail\n' $act_slow_mark >'$file'" || fail "the user cannot write"
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker in the log"
read_before=$(sed -n 's/^rchar: //p' "/proc/$worker/io")

"$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$file" >"$scratch/scan.out" 2>&1 &
scan=$!
real_bg+=("$scan")
act_wait_open "$file"
act_user_run sh -c 'while :; do truncate -s +500M "$1" || exit 1; sleep 0.1; done' grow "$file" &
grower=$!
real_bg+=("$grower")
# The hold is 6 s; what follows reads at most the few bytes the file had at open.
zv_wait_gone "$scan" 60 || fail "the scan still runs $(zv_load_bound 60) s after the file was opened ($(stat -c %s "$file") bytes now)"
kill "$grower" 2>/dev/null || true
wait "$grower" 2>/dev/null || true
rc=0
wait "$scan" || rc=$?
out=$(cat "$scratch/scan.out")
printf '$ zvamctl scan %s\n%s\n(exit %d; the file is %s bytes now)\n' "$file" "$out" "$rc" "$(stat -c %s "$file")"
[ "$rc" = 1 ] || fail "zvamctl scan exited $rc, not 1 (detected)"
[ "$out" = "$file: detected Slow_Mark, action pass done" ] ||
  fail "the scan of a growing file was reported as: $out"
read_after=$(sed -n 's/^rchar: //p' "/proc/$worker/io")
echo "the worker read $((read_after - read_before)) bytes"
[ $((read_after - read_before)) -lt $((64 << 20)) ] ||
  fail "the worker read $((read_after - read_before)) bytes for a file of $(stat -c %s "$file") bytes at most"
[ -e "$file" ] || fail "the file is gone"
act_store_empty
act_user_run rm -f "$file"
real_stop
echo "PASS $case_name"
