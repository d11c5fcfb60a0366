#!/usr/bin/env bash
# timeout: 300
# The whole daemon: a folder scan with eight workers quarantines 40 detected files of
# 1000 KiB into a store of 10 MB (MaxQuarantinedSpaceMB). Quarantines running at once
# reserve their room at the store's check, so together they take no more than the room:
# exactly the 10 files that fit are stored (each counts 1000 kB; an 11th would reach the
# 10240 kB of room), the store's backups stay within it, and every other file is
# refused (-77) and left in place, whole.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
cat >"$scratch/room.json" <<'JSON'
{
  "OdsMultiThreadEnabled": true,
  "EventThreadScanCount": 8,
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 10,
  "MaxQuarantinedFileSizeB": 2097152,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
ctl config-global "$scratch/room.json" || fail "config-global: $ctl_out"
zv_wait_for "$log" "new multiThreadScanCount is 8" 30 || fail "the scan workers did not become 8"
act_config 3

dir=$user_dir/room
act_user_run mkdir "$dir" || fail "the user cannot make $dir"
for ((i = 0; i < 40; i++)); do
  act_user_run sh -c "{ printf '%s\n' $act_clean_mark; head -c $((1024000 - ${#act_clean_mark} - 1)) /dev/zero | tr '\\0' 'l'; } >'$dir/f$i.log'" ||
    fail "the user cannot write $dir/f$i.log"
done
[ "$(stat -c %s "$dir/f0.log")" = 1024000 ] || fail "a file is $(stat -c %s "$dir/f0.log") bytes, not 1000 KiB"

"$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch" 2>&1 &
watcher=$!
real_bg+=("$watcher")
zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
ctl scan "$dir" || true
zv_wait_gone "$watcher" 240 || fail "the scan did not stop: $(cat "$scratch/watch")"
grep -qF "stopped: completed, 40 files, 40 detections" "$scratch/watch" ||
  fail "not 'completed, 40 files, 40 detections': $(grep stopped "$scratch/watch")"

stored=$(cd "$qtn_dir" && ls -A | grep -c '\.qtn$' || true)
left=$(ls -A "$dir" | grep -c '^f[0-9]*\.log$' || true)
echo "$stored backups, $left files left in place"
[ "$stored" = 10 ] || fail "$stored backups in a store with room for 10"
[ "$left" = 30 ] || fail "$left files left in place, not 30"
bytes=$(cd "$qtn_dir" && cat -- *.qtn | wc -c)
[ "$bytes" -le $((11 << 20)) ] || fail "the backups take $bytes bytes of a store of 10 MB"
refused=$(grep -c 'action quarantine failed (result -77' <<<"$(cat "$scratch/watch")" || true)
[ "$refused" = 30 ] || fail "$refused refusals (-77) reported, not 30: $(cat "$scratch/watch")"
# What is left is whole: no file cut.
for f in "$dir"/f*.log; do
  [ "$(stat -c %s "$f")" = 1024000 ] || fail "$f is $(stat -c %s "$f") bytes"
done
real_stop
echo "PASS $case_name"
