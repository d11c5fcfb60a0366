#!/usr/bin/env bash
# timeout: 180
# The whole daemon: a link planted before the scan. The user (uid 4242) replaces its
# folder ~/d by a link to a folder of root's (0700) that holds root's detected file, and
# the agent's synchronous scan (`am_scan_sync_manual`) names ~/d/secret.conf with the
# quarantine, delete and clean actions. The file is scanned through the link but never
# acted on: each reply lists it with its action and a refusal's code (never 0, no
# quarantine id), root's file keeps its content and mode, nothing is left beside it, and
# the store keeps no backup. A link of root's in a folder only root can change is
# followed: the record's former path is then the path as reached, without the link.
# `zvamctl scan` resolves a link itself and names the path scanned on its line.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
secret=$root_dir/secret.conf
printf 'root secret %s\n' $act_clean_mark >"$secret"
chmod 4755 "$secret"
act_user_run rmdir "$user_dir" || fail "the user cannot remove its folder"
act_user_run ln -s "$root_dir" "$user_dir" || fail "the user cannot make the link"
file=$user_dir/secret.conf

for action in 3 2 4; do
  act_config $action
  act_sync_start $action "$file"
  act_sync_reply
  e=$(act_entry "$file")
  [ -n "$e" ] || fail "action $action: $file not listed (it is scanned through the link): $reply"
  grep -qE "\"virusName\":\"Clean_Mark\",.*\"action\":$action,\"quarantineID\":\"\",\"errorCode\":-?[1-9][0-9]*\$" <<<"$e" ||
    fail "action $action on root's file through the user's link reported as $e"
  [ "$(cat "$secret")" = "root secret $act_clean_mark" ] || fail "action $action: root's file was touched"
  [ "$(stat -c %u:%a "$secret")" = 0:4755 ] || fail "action $action: root's file is $(stat -c %u:%a "$secret")"
  [ "$(ls -A "$root_dir")" = secret.conf ] || fail "action $action left $(ls -A "$root_dir")"
  act_store_empty
done
zv_wait_for "$log" "$file: a link a user can change lies on its way: scanned, never acted on" 10 ||
  fail "no notice of the user's link in the log"
zv_wait_for "$log" "unlink($file) refused: a link a user can change lies on its way" 10 ||
  fail "no refusal of the removal in the log"
zv_wait_for "$log" "replace($file) refused: a link a user can change lies on its way" 10 ||
  fail "no refusal of the clean in the log"

# Root's own link in a folder only root can change is followed; the record names the
# file as reached.
mkdir -m 0755 "$scratch/links"
ln -s "$scratch/home/user" "$scratch/links/users"
act_user_run rm "$user_dir"
act_user_run mkdir "$user_dir"
act_user_run sh -c "printf 'user file %s\n' $act_clean_mark >'$user_dir/t2.txt'" || fail "the user cannot write"
act_config 3
act_sync_start 3 "$scratch/links/users/d/t2.txt"
act_sync_reply
e=$(act_entry "$scratch/links/users/d/t2.txt")
grep -qE '"action":3,"quarantineID":"[^"]+","errorCode":0$' <<<"$e" ||
  fail "the file behind root's link was not quarantined: ${e:-$reply}"
[ ! -e "$user_dir/t2.txt" ] || fail "the quarantined file stayed"
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF " $user_dir/t2.txt " <<<"$ctl_out" || fail "the former path is not the path as reached: $ctl_out"

# zvamctl resolves a user's link itself and says which path it scanned.
act_user_run mkdir "$scratch/home/user/real"
act_user_run sh -c "echo 'nothing to see' >'$scratch/home/user/real/plain.txt'"
act_user_run ln -s "$scratch/home/user/real" "$scratch/home/user/ln"
ctl scan "$scratch/home/user/ln/plain.txt" || fail "scan through a link: $ctl_out"
[ "$ctl_out" = "$scratch/home/user/ln/plain.txt (scanned as $scratch/home/user/real/plain.txt): clean" ] ||
  fail "the line does not name the path scanned: $ctl_out"
ctl scan "$scratch/home/user/real/plain.txt" || fail "scan: $ctl_out"
[ "$ctl_out" = "$scratch/home/user/real/plain.txt: clean" ] || fail "a path without link: $ctl_out"
real_stop
echo "PASS $case_name"
