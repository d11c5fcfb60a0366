#!/usr/bin/env bash
# timeout: 300
# The whole daemon: a manual scan of a real tree (part of /usr/share/doc, links kept)
# with the standard test file at a few depths and the two slowest files (the stand-in
# engine's delay, longer than a walk ever waited for its workers) walked last. The end
# of the scan reports exactly the files `find -type f` lists and every detection, after
# the detections themselves, with one scan worker and with eight.
. "$(dirname "$0")/../zv_am_real.sh"

slow_ms=6000
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
echo "sig text:ZV_SLOW_SCAN_MARKER Slow_Marker 0 Virus 3 2 delay=$slow_ms" >>"$pattern"
ZV_REAL_PATTERN_FILE=$pattern
real_setup
real_start
real_am_on

# The regular files of DIR in the walk's order: each folder's entries as the folder
# lists them (readdir order), depth first, links not followed.
walk_order() {
  local dir=$1 entry path
  while IFS= read -r entry; do
    [ "$entry" = . ] || [ "$entry" = .. ] && continue
    path=$dir/$entry
    if [ -L "$path" ]; then
      continue
    elif [ -d "$path" ]; then
      walk_order "$path"
    elif [ -f "$path" ]; then
      printf '%s\n' "$path"
    fi
  done < <(ls -U -a "$dir")
}

# make_tree DIR: the tree, three test files (depths 1 to 3) and two slow files last.
make_tree() {
  local dir=$1 d last
  mkdir -p "$dir/doc"
  # sed reads the whole listing: with pipefail, ls cut short by head would end the case
  ls /usr/share/doc | sed -n 1,60p | while IFS= read -r d; do
    cp -a "/usr/share/doc/$d" "$dir/doc/" 2>/dev/null || true
  done
  mkdir -p "$dir/doc/deep/er"
  test_file_text >"$dir/t1.com"
  test_file_text >"$dir/doc/t2.com"
  test_file_text >"$dir/doc/deep/er/t3.com"
  last=$(walk_order "$dir" | grep -v '/t[123]\.com$' | tail -n 2)
  [ "$(printf '%s\n' "$last" | wc -l)" = 2 ] || fail "no two files to slow down in $dir"
  while IFS= read -r d; do
    printf 'ZV_SLOW_SCAN_MARKER\n' >"$d"
  done <<<"$last"
}

# scan_and_check DIR WORKERS: the scan through zvamctl, watched to its end.
scan_and_check() {
  local dir=$1 workers=$2 files watch=$scratch/watch.$2 watcher i
  files=$(find "$dir" -type f | wc -l)
  [ "$files" -gt 100 ] || fail "the tree has only $files files"
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$watch" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  ctl scan "$dir" || fail "scan ($workers workers): $ctl_out"
  zv_wait_gone "$watcher" 240 || fail "the scan ($workers workers) did not stop: $(cat "$watch")"
  grep -qF "stopped: completed, $files files, 5 detections" "$watch" ||
    fail "$workers workers: not 'completed, $files files, 5 detections': $(grep stopped "$watch")"
  [ "$(grep -c '^.*detection: ' "$watch")" = 5 ] || fail "$workers workers: not 5 detections: $(cat "$watch")"
  # Every detection reached the watcher before the end of the scan.
  [ "$(tail -n 1 "$watch" | grep -c 'stopped: completed')" = 1 ] ||
    fail "$workers workers: the end came before a detection: $(cat "$watch")"
}

make_tree "$scratch/one"
scan_and_check "$scratch/one" 1
cat >"$scratch/workers.json" <<'JSON'
{
  "OdsMultiThreadEnabled": true,
  "EventThreadScanCount": 8,
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
ctl config-global "$scratch/workers.json" || fail "config-global: $ctl_out"
zv_wait_for "$log" "new multiThreadScanCount is 8" 30 || fail "the scan workers did not become 8"
make_tree "$scratch/eight"
scan_and_check "$scratch/eight" 8
real_stop
echo "PASS $case_name"
