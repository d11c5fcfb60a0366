#!/usr/bin/env bash
# The whole daemon: feature AM on, a manual scan of a small folder through zvamctl, the
# detection and the end of the scan seen by a watcher, the file quarantined, a clean stop.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample/sub"
echo plain >"$sample/a.txt"
echo other >"$sample/sub/b.txt"
test_file_text >"$sample/sub/t.com"
real_scan_watched "$sample" "$scratch/watch.out"
grep -qF "detection: Eicar_test_file in $sample/sub/t.com" "$scratch/watch.out" ||
  fail "no detection: $(cat "$scratch/watch.out")"
grep -qF "stopped: completed, 3 files, 1 detections" "$scratch/watch.out" ||
  fail "no completed end: $(cat "$scratch/watch.out")"
[ ! -e "$sample/sub/t.com" ] || fail "the test file was not quarantined"
real_stop
echo "PASS $case_name"
