#!/usr/bin/env bash
# The whole daemon: a VM configuration with a different first action for each of the
# engine's detection levels 1 to 4, sent in the agent's form through the command
# handler's conversion; a manual scan of one file per level. Each level's file gets
# the action configured for that level (level L reads element L - 1 of the per-level
# tables on both sides): delete, pass, quarantine, pass.
. "$(dirname "$0")/../zv_am_real.sh"

ZV_REAL_PATTERN_FILE=$scratch/level_pattern.txt
cat >"$ZV_REAL_PATTERN_FILE" <<'PATTERN'
BRENIC-PATTERN 1
version 1234567
sig text:ZV_LEVEL_ONE_MARK Level_One 1 Exploit 3 2
sig text:ZV_LEVEL_TWO_MARK Level_Two 2 Heur 3 2
sig text:ZV_LEVEL_THREE_MARK Level_Three 3 Heur 3 2
sig text:ZV_LEVEL_FOUR_MARK Level_Four 4 Heur 3 2
PATTERN
export ZV_REAL_PATTERN_FILE

real_setup
real_start
real_am_on
sample=$scratch/levels
mkdir -p "$sample"
words=(ONE TWO THREE FOUR)
for i in 0 1 2 3; do
  echo "x ZV_LEVEL_${words[$i]}_MARK y" >"$sample/level$((i + 1)).txt"
done

# Agent actions: 1 pass, 2 delete, 3 quarantine.
cat >"$scratch/args.json" <<JSON
{ "config": {
  "AmConfigs": [ { "Id": 1, "Name": "levels", "FileSelection": 1, "ScanDirListId": 1,
    "ActionMode": 2, "FirstAction": 3, "SecondAction": 2, "ActionOther": 3,
    "TypeAction0": 3, "TypeAction1": 3, "TypeAction2": 3, "TypeAction3": 3,
    "TypeAction4": 3, "TypeAction5": 3, "ActionGeneric": 3,
    "BrenicLevelAction1": 2, "BrenicLevelAction2": 1, "BrenicLevelAction3": 3,
    "BrenicLevelAction4": 1 } ],
  "DirLists": [ { "Id": 1, "Name": "levels", "Items": "$sample" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ] } }
JSON
ctl call am_set_vm_config "$(cat "$scratch/args.json")" || fail "am_set_vm_config: $ctl_out"
# A plain watch: it also prints a detection that reaches the agent side after the end
# of its scan; the case waits (bounded) for the end and the four detections.
"$zvamctl" -s "$(zv_socket_file "$scratch")" watch >"$scratch/watch.out" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl call am_scan_enqueue_manual || fail "am_scan_enqueue_manual: $ctl_out"
scan_reported() {
  grep -qF "stopped: completed" "$scratch/watch.out" &&
    [ "$(grep -c "detection: Level_" "$scratch/watch.out")" -ge 4 ]
}
zv_until 60 0.1 scan_reported || true # the check below says what came
grep -qF "stopped: completed, 4 files, 4 detections" "$scratch/watch.out" ||
  fail "no completed end: $(cat "$scratch/watch.out")"

names=(Level_One Level_Two Level_Three Level_Four)
expected=(delete pass quarantine pass)
for i in 0 1 2 3; do
  file=$sample/level$((i + 1)).txt
  grep -qF "detection: ${names[$i]} in $file, action ${expected[$i]}" "$scratch/watch.out" ||
    fail "level $((i + 1)): not ${expected[$i]}: $(cat "$scratch/watch.out")"
  case ${expected[$i]} in
  pass) [ -e "$file" ] || fail "level $((i + 1)): the file is gone" ;;
  *) [ ! -e "$file" ] || fail "level $((i + 1)): the file is still there" ;;
  esac
done
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$sample/level3.txt" <<<"$ctl_out" || fail "level 3 not quarantined: $ctl_out"
grep -qF "$sample/level1.txt" <<<"$ctl_out" && fail "level 1 quarantined, not deleted: $ctl_out"
real_stop
echo "PASS $case_name"
