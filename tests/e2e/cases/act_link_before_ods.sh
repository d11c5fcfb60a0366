#!/usr/bin/env bash
# timeout: 180
# The whole daemon: a link planted before an on-demand folder scan. The user (uid 4242)
# replaces its folder ~/d by a link to a folder of root's (0700) that holds root's
# detected files, and the agent sends a manual-scan configuration whose folder list
# names the user's path as it stands (`am_set_vm_config`, not resolved by any tool),
# then queues the scan (`am_scan_enqueue_manual`). A start folder with the user's link
# on its way is not walked: the link as the start folder itself is skipped as a link;
# a folder or a file named behind it, or a wildcard item starting there, is refused
# ("[RTSCAN]Open current dir ... failed: a link a user can change lies on its way");
# a wildcard walk from the user's own folder passes the links by. Root's files are
# neither scanned nor quarantined, deleted or cleaned, and keep content and mode. A
# start folder behind a link of root's in a folder only root can change is walked in
# the same scan, its detected file acted on under the path as reached.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
secret=$root_dir/secret.conf
inner=$root_dir/inner/key.pem
printf 'root secret %s\n' $act_clean_mark >"$secret"
chmod 4755 "$secret"
mkdir -m 0700 "$root_dir/inner"
printf 'root key %s\n' $act_clean_mark >"$inner"
chmod 0600 "$inner"
act_user_run rmdir "$user_dir" || fail "the user cannot remove its folder"
act_user_run ln -s "$root_dir" "$user_dir" || fail "the user cannot make the link"
wild=$scratch/home/user/w
act_user_run ln -s "$root_dir" "$wild" || fail "the user cannot make the link"
# The user's own folder, reached through a link of root's in a folder only root changes.
act_user_run mkdir "$scratch/home/user/own" || fail "the user cannot make a folder"
act_user_run sh -c "printf 'user file %s\n' $act_clean_mark >'$scratch/home/user/own/t.txt'" ||
  fail "the user cannot write"
mkdir -m 0755 "$scratch/links"
ln -s "$scratch/home/user" "$scratch/links/users"

# logged_since FROM TEXT   waits (bounded) until the log from line FROM on holds TEXT: the
#   daemon's log thread writes its lines up to a second after they were made
logged_since() {
  local i polls
  polls=$(zv_polls 30 0.1)
  for ((i = 0; i < polls; i++)); do
    tail -n +"$1" "$log" 2>/dev/null | grep -F -- "$2" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The same scan with each action that changes a file first, delete second.
refused=("$user_dir" "$user_dir/inner" "$user_dir/secret.conf")
for first in 3 2 4; do
  # Wildcard items too: one whose start folder lies behind a second link of the user's
  # (the walk leaves out a wildcard item that starts inside another item), one that
  # starts in the user's real folder and would match the links' inner folders.
  items=$(IFS=,; echo "${refused[*]},$wild/inner/*,$scratch/home/user/*/inner,$scratch/links/users/own")
  cat >"$scratch/args.json" <<JSON
{ "config": {
  "AmConfigs": [ { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
    "ActionMode": 2, "FirstAction": $first, "SecondAction": 2, "ActionOther": $first,
    "TypeAction0": $first, "TypeAction1": $first, "TypeAction2": $first, "TypeAction3": $first,
    "TypeAction4": $first, "TypeAction5": $first, "ActionGeneric": $first } ],
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$items" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ] } }
JSON
  ctl -v "$host_vm" call am_set_vm_config "$(cat "$scratch/args.json")" ||
    fail "am_set_vm_config: $ctl_out"
  from=$(($(wc -l <"$log") + 1))
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  ctl -v "$host_vm" call am_scan_enqueue_manual || fail "am_scan_enqueue_manual: $ctl_out"
  zv_wait_gone "$watcher" 60 || fail "action $first: the scan did not stop: $(cat "$scratch/watch.out")"
  out=$(cat "$scratch/watch.out")
  printf 'first action %s:\n%s\n' "$first" "$out"
  # Only the user's own file was walked to.
  grep -qF "stopped: completed, 1 files, 1 detections" <<<"$out" || fail "action $first: not the one file: $out"
  grep -qF "$root_dir" <<<"$out" && fail "action $first: root's folder was walked: $out"
  grep -qE "detection: Clean_Mark in $user_dir/" <<<"$out" && fail "action $first: a file behind the user's link: $out"
  own=$scratch/home/user/own/t.txt
  case $first in
  3) grep -qE "^detection: Clean_Mark in $own, action quarantine, quarantine id [^ ]+" <<<"$out" ||
       fail "the user's own file was not quarantined: $out"
     ctl quarantine list || fail "quarantine list: $ctl_out"
     grep -qF " $own " <<<"$ctl_out" || fail "the former path is not the path as reached: $ctl_out"
     grep -qF "$scratch/links/" <<<"$ctl_out" && fail "a former path names root's link: $ctl_out"
     grep -qF "$user_dir/" <<<"$ctl_out" && fail "a former path names the user's link: $ctl_out"
     [ ! -e "$own" ] || fail "the quarantined file stayed" ;;
  2) grep -qE "^detection: Clean_Mark in $own, action delete" <<<"$out" ||
       fail "the user's own file was not deleted: $out"
     [ ! -e "$own" ] || fail "the deleted file stayed" ;;
  4) grep -qE "^detection: Clean_Mark in $own, action clean" <<<"$out" ||
       fail "the user's own file was not cleaned: $out"
     [ -e "$own" ] && ! grep -qF "$act_clean_mark" "$own" || fail "the user's file was not cleaned" ;;
  esac
  # A start folder that is a link itself is skipped as ever; one further down is refused.
  logged_since "$from" "[RTSCAN]SKIP Linux symbolic directory $user_dir" ||
    fail "action $first: the link as start folder was not skipped"
  for start in "${refused[@]:1}"; do
    logged_since "$from" "[RTSCAN]Open current dir $start failed: a link a user can change lies on its way" ||
      fail "action $first: no refusal of $start in the log"
  done
  logged_since "$from" "[RTSCAN]Open current dir $wild/inner failed: a link a user can change lies on its way" ||
    fail "action $first: the wildcard item behind the link was not refused"
  # Root's files as they were, nothing beside them, nothing of theirs in the store.
  [ "$(cat "$secret")" = "root secret $act_clean_mark" ] || fail "action $first: root's file was touched"
  [ "$(stat -c %u:%a "$secret")" = 0:4755 ] || fail "action $first: root's file is $(stat -c %u:%a "$secret")"
  [ "$(cat "$inner")" = "root key $act_clean_mark" ] || fail "action $first: root's inner file was touched"
  [ "$(stat -c %u:%a "$inner")" = 0:600 ] || fail "action $first: root's inner file is $(stat -c %u:%a "$inner")"
  [ "$(ls -A "$root_dir" | tr '\n' ' ')" = "inner secret.conf " ] || fail "action $first left $(ls -A "$root_dir")"
  [ "$(ls -A "$root_dir/inner")" = key.pem ] || fail "action $first left $(ls -A "$root_dir/inner")"
  ctl quarantine list || fail "quarantine list: $ctl_out"
  grep -qF "$root_dir" <<<"$ctl_out" && fail "action $first: root's file is in the store: $ctl_out"
  # The walk's end is logged after every file's action.
  logged_since "$from" "Stop waiting for scan worker finished" || fail "action $first: no end of the walk in the log"
  ! tail -n +"$from" "$log" | grep -E "(secret\.conf|key\.pem).*(quarantine virus file|delete virus file|KXCleanVirus)" >/dev/null ||
    fail "action $first: an action was taken on root's file"
  # The user's file back for the next round.
  act_user_run sh -c "printf 'user file %s\n' $act_clean_mark >'$own'" || fail "the user cannot write"
done
real_stop
echo "PASS $case_name"
