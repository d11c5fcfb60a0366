#!/usr/bin/env bash
# timeout: 180
# The whole daemon: an on-demand scan (`zvamctl scan`) detects a file of an ordinary
# user, and while the engine still scans it the user saves a new version over its name
# (written to a temporary name and renamed, as editors save). The quarantine may remove
# only the file it scanned: the removal is refused, the watch reports the quarantine as
# failed with the refusal's code (-116) and no quarantine id, the new version stays, and
# the store keeps no backup. A file left alone in the same scan is quarantined.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
act_config 3
file=$user_dir/notes.txt
act_user_run sh -c "printf 'draft %s\n' $act_slow_mark >'$file'" || fail "the user cannot write"

"$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl scan "$user_dir" || fail "scan: $ctl_out"
act_wait_open "$file"
act_user_run sh -c "printf 'final text\n' >'$user_dir/.notes.txt.swp' && mv '$user_dir/.notes.txt.swp' '$file'" ||
  fail "the user cannot save"
zv_wait_gone "$watcher" 60 || fail "the scan did not stop: $(cat "$scratch/watch.out")"
line=$(grep -F "detection: Slow_Mark in $file" "$scratch/watch.out" || true)
[ -n "$line" ] || fail "no detection: $(cat "$scratch/watch.out")"
case $line in
*", action quarantine failed (result -116: the file was changed or moved"*) ;;
*) fail "the refused quarantine was reported as: $line" ;;
esac
case $line in
*"quarantine id"*) fail "a quarantine id for a refused quarantine: $line" ;;
esac
[ "$(cat "$file")" = "final text" ] || fail "the new version was lost"
act_store_empty
zv_wait_for "$log" "unlink($file) refused: the name no longer names the scanned file" 10 ||
  fail "no refusal in the log"
zv_wait_for "$log" "zva_rtscan_local_replace() - delete_local_file(): done = -116" 10 ||
  fail "no plug-in result in the log"

# Left alone, the same kind of file is quarantined by the same road.
act_user_run sh -c "printf 'draft %s\n' $act_slow_mark >'$user_dir/other.txt'" || fail "the user cannot write"
real_scan_watched "$user_dir" "$scratch/watch2.out"
grep -qE "detection: Slow_Mark in $user_dir/other.txt, action quarantine, quarantine id " "$scratch/watch2.out" ||
  fail "the file left alone was not quarantined: $(cat "$scratch/watch2.out")"
[ ! -e "$user_dir/other.txt" ] || fail "the quarantined file is still there"
real_stop
echo "PASS $case_name"
