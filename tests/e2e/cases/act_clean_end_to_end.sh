#!/usr/bin/env bash
# timeout: 180
# The whole daemon: the clean action works end to end. The daemon makes its clean
# folder (./telvex/tmp under the working folder, root's alone) at start; a synchronous
# scan with the clean action rewrites a user's detected file without the detection,
# keeping its owner, group and mode, and leaves no clean copy behind. When the user
# swaps the file's folder for a link to a folder of root's during the scan, the clean is
# refused with -116 and root's file of the same name is not replaced.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
[ -d "$work/telvex/tmp" ] && [ ! -L "$work/telvex" ] || fail "no clean folder made at start"
for d in "$work/telvex" "$work/telvex/tmp"; do
  [ "$(stat -c %u:%a "$d")" = 0:700 ] || fail "$d is $(stat -c %u:%a "$d"), not root's alone"
done
act_config 4
file=$user_dir/report.txt
act_user_run sh -c "printf 'head %s tail\n' $act_clean_mark >'$file' && chmod 0640 '$file'" ||
  fail "the user cannot write"
size=$(stat -c %s "$file")
act_sync_start 4 "$file"
act_sync_reply
e=$(act_entry "$file")
grep -qE '"virusName":"Clean_Mark",.*"action":4,"quarantineID":"","errorCode":0$' <<<"$e" ||
  fail "the clean was reported as ${e:-nothing}: $reply"
[ -f "$file" ] || fail "the cleaned file is gone"
grep -qF "$act_clean_mark" "$file" && fail "the detection is still in the file: $(cat "$file")"
[ "$(stat -c %s "$file")" = "$size" ] || fail "cleaned file of $(stat -c %s "$file") bytes, not $size"
[ "$(stat -c %u:%g:%a "$file")" = "$act_uid:$act_gid:640" ] ||
  fail "cleaned file is $(stat -c %u:%g:%a "$file")"
[ -z "$(ls -A "$work/telvex/tmp")" ] || fail "a clean copy was left: $(ls -A "$work/telvex/tmp")"
[ -z "$(ls -A "$user_dir" | grep -F zvclean || true)" ] || fail "a temporary file was left beside the file"

# The folder swapped for a link to root's folder while the engine scans: refused.
file=$user_dir/passwd
act_user_run sh -c "printf 'user data %s\n' $act_slow_mark >'$file'" || fail "the user cannot write"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root_dir/passwd"
act_sync_start 4 "$file"
act_wait_open "$file"
act_user_run mv "$user_dir" "$user_dir.old" || fail "the user cannot move the folder"
act_user_run ln -s "$root_dir" "$user_dir" || fail "the user cannot make the link"
act_sync_reply
e=$(act_entry "$file")
grep -qE '"virusName":"Slow_Mark",.*"action":4,"quarantineID":"","errorCode":-116$' <<<"$e" ||
  fail "the refused clean was reported as ${e:-nothing}: $reply"
[ "$(cat "$root_dir/passwd")" = "root:x:0:0:root:/root:/bin/sh" ] || fail "root's file was replaced"
[ "$(stat -c %u "$root_dir/passwd")" = 0 ] || fail "root's file changed owner"
grep -qF "$act_slow_mark" "$user_dir.old/passwd" || fail "the user's file was changed"
[ -z "$(ls -A "$root_dir" | grep -F zvclean || true)" ] || fail "a temporary file in root's folder"
[ -z "$(ls -A "$work/telvex/tmp")" ] || fail "a clean copy was left"
zv_wait_for "$log" "replace($file) refused: a link or a non-folder lies on its way" 10 ||
  fail "no refusal in the log"
real_stop
echo "PASS $case_name"
