#!/usr/bin/env bash
# timeout: 240
# The whole daemon: the owner of a detected file deletes it, or renames it away, while the
# engine still scans it. The quarantine has nothing left to remove at the name: it fails
# with its own code (-2), keeps no backup (the listing names none) and never truncates
# the file it copied in its stead. On the synchronous road the file is deleted; on the
# folder road (`zvamctl scan DIR`) it is renamed away and stays whole where it went.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
act_config 3

# The synchronous road: deleted during the hold.
file=$user_dir/gone.txt
act_user_run sh -c "printf 'user data %s\n' $act_slow_mark >'$file'" || fail "the user cannot write"
act_sync_start 3 "$file"
act_wait_open "$file"
act_user_run rm "$file" || fail "the user cannot delete"
act_sync_reply
e=$(act_entry "$file")
grep -qE '"virusName":"Slow_Mark",.*"action":3,"quarantineID":"","errorCode":-2$' <<<"$e" ||
  fail "the quarantine of a deleted file was reported as ${e:-nothing}: $reply"
act_store_empty
ctl quarantine list || fail "list: $ctl_out"
! grep -qF "$file" <<<"$ctl_out" || fail "a backup of the deleted file is listed: $ctl_out"

# The folder road: renamed away during the hold.
file=$user_dir/notes.txt
act_user_run sh -c "printf 'draft %s\n' $act_slow_mark >'$file'" || fail "the user cannot write"
want=$(cat "$file")
"$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl scan "$user_dir" || fail "scan: $ctl_out"
act_wait_open "$file"
act_user_run mv "$file" "$user_dir/kept.txt" || fail "the user cannot rename"
zv_wait_gone "$watcher" 60 || fail "the scan did not stop: $(cat "$scratch/watch.out")"
line=$(grep -F "detection: Slow_Mark in $file" "$scratch/watch.out" || true)
case $line in
*", action quarantine failed (result -2: the file was deleted or renamed away while it was scanned)"*) ;;
*) fail "the quarantine of a file renamed away was reported as: ${line:-nothing}: $(cat "$scratch/watch.out")" ;;
esac
[ "$(cat "$user_dir/kept.txt")" = "$want" ] || fail "the renamed file was changed: $(wc -c <"$user_dir/kept.txt") bytes"
act_store_empty
real_stop
echo "PASS $case_name"
