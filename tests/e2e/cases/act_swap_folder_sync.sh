#!/usr/bin/env bash
# timeout: 180
# The whole daemon: the owner of a detected file swaps its folder for a link to a folder
# of root's that holds a file of the same name while the synchronous scan
# (`am_scan_sync_manual`) scans it. The quarantine reaches the name only through folders
# that are no links, so it is refused: the reply lists the file with the quarantine
# action and the refusal's code (-116, never error code 0), root's file stays, the
# user's file stays where it went, and the store keeps no backup. Then the same with a
# new version saved over the name during the scan.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
act_config 3
file=$user_dir/passwd
act_user_run sh -c "printf 'user data %s\n' $act_slow_mark >'$file'" || fail "the user cannot write"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root_dir/passwd"

act_sync_start 3 "$file"
act_wait_open "$file"
act_user_run mv "$user_dir" "$user_dir.old" || fail "the user cannot move the folder"
act_user_run ln -s "$root_dir" "$user_dir" || fail "the user cannot make the link"
act_sync_reply
e=$(act_entry "$file")
[ -n "$e" ] || fail "$file not listed: $reply"
grep -qE '"virusName":"Slow_Mark",.*"action":3,"quarantineID":"","errorCode":-116$' <<<"$e" ||
  fail "the refused quarantine was reported as $e"
[ "$(cat "$root_dir/passwd")" = "root:x:0:0:root:/root:/bin/sh" ] || fail "root's file was touched"
[ -f "$user_dir.old/passwd" ] || fail "the user's file is gone"
act_store_empty
zv_wait_for "$log" "unlink($file) refused: a link or a non-folder lies on its way" 10 ||
  fail "no refusal in the log"
zv_wait_for "$log" "ioplugin_replace() - amscan_delete(): done = -116" 10 || fail "no plug-in result in the log"

# A new version saved over the name (as editors save) while the scan runs: it stays.
act_user_run rm "$user_dir"
act_user_run mv "$user_dir.old" "$user_dir"
act_sync_start 3 "$file"
act_wait_open "$file"
act_user_run sh -c "printf 'version two\n' >'$user_dir/.passwd.swp' && mv '$user_dir/.passwd.swp' '$file'" ||
  fail "the user cannot save"
act_sync_reply
e=$(act_entry "$file")
grep -qE '"action":3,"quarantineID":"","errorCode":-116$' <<<"$e" ||
  fail "the quarantine of a file saved anew was reported as ${e:-nothing}: $reply"
[ "$(cat "$file")" = "version two" ] || fail "the new version was lost"
act_store_empty
zv_wait_for "$log" "unlink($file) refused: the name no longer names the scanned file" 10 ||
  fail "no refusal of the saved file in the log"
real_stop
echo "PASS $case_name"
