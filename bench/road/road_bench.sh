#!/usr/bin/env bash
# The whole scan road against a plain parallel read of the same tree, in one run:
#   bench/road/road_bench.sh BUILD [RUNS]
# BUILD is a build folder (Release for figures worth quoting). The build is installed
# into a scratch root and the daemon runs there with the real modules of the scan road
# (tests/e2e/zv_am_real.sh's set-up) and the stand-in engine loaded with ROAD_SIGS
# signatures. The tree: ROAD_FILES files of 1 to 64 KiB of random bytes in 64 folders,
# ROAD_LARGE files of ROAD_LARGE_MB MiB, and the standard test file in 3 places.
#
# For each worker count of ROAD_WORKERS (default "1 8"; the on-demand module's worker
# pool, set with the global configuration) and each of RUNS rounds (default 5), in turn:
#   read  find TREE -type f | xargs -P W cat > /dev/null   (W readers, one share each)
#   scan  zvamctl scan TREE, timed from the command to the stopped report that
#         `zvamctl watch --until-stopped` prints
# The page cache is warm (one untimed read first). Each scan must report every file and
# the 3 detections; the quarantined test files are put back before the next round
# (untimed). Printed: per worker count the read and scan times and the ratio
# read time / scan time (the scan's share of the read's rate), median with min and max.
set -euo pipefail

build=$(cd "${1:?usage: road_bench.sh BUILD [RUNS]}" && pwd)
runs=${2:-5}
files=${ROAD_FILES:-3000}
large=${ROAD_LARGE:-3}
large_mb=${ROAD_LARGE_MB:-50}
sigs=${ROAD_SIGS:-1000}
workers=${ROAD_WORKERS:-"1 8"}

export ZV_BUILD=$build
case_name=road_bench
here=$(cd "$(dirname "$0")" && pwd)

# Pattern file of the stand-in engine with $sigs text signatures.
pattern=$(mktemp "${TMPDIR:-/tmp}/road_pattern.XXXXXX")
trap 'rm -f "$pattern"' EXIT
{
  echo "BRENIC-PATTERN 1"
  echo "version 1234567"
  for ((i = 0; i < sigs; i++)); do
    printf 'sig text:ROADSIG%05d%s Road_Sig_%d 0 Virus 3 2\n' "$i" "$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')" "$i"
  done
} >"$pattern"
export ZV_REAL_PATTERN_FILE=$pattern
. "$here/../../tests/e2e/zv_am_real.sh"
trap 'rc=$?; rm -f "$pattern"; (exit $rc); real_cleanup' EXIT

real_setup
tree=$scratch/tree
echo "tree: $files files of 1-64 KiB, $large of $large_mb MiB, 3 test files; $sigs signatures"
for ((d = 0; d < 64; d++)); do mkdir -p "$tree/d$((d % 8))/e$d"; done
for ((i = 0; i < files; i++)); do
  head -c $((1024 + (RANDOM * 2 % 64512))) /dev/urandom >"$tree/d$((i % 8))/e$((i % 64))/f$i.bin"
done
for ((i = 0; i < large; i++)); do
  head -c $((large_mb << 20)) /dev/urandom >"$tree/d$i/large$i.bin"
done
test_files=("$tree/t0.com" "$tree/d1/e9/t1.com" "$tree/d7/e63/t2.com")
for f in "${test_files[@]}"; do test_file_text >"$f"; done
total=$(find "$tree" -type f | wc -l)

real_start
real_am_on
find "$tree" -type f -print0 | xargs -0 cat >/dev/null # warm the page cache

now() { date +%s%N; }
stats() { # prints "median (min-max)" of the numbers on stdin
  sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]}'
}

put_back() { # restores every quarantined test file
  local id
  ctl quarantine list || fail "quarantine list: $ctl_out"
  for id in $(printf '%s\n' "$ctl_out" | grep -F "$tree/" | awk '{print $1}'); do
    ctl -v "$host_vm" quarantine restore "$id" || fail "restore $id: $ctl_out"
  done
  for f in "${test_files[@]}"; do [ -f "$f" ] || fail "$f not restored"; done
}

for w in $workers; do
  if [ "$w" -gt 1 ]; then
    real_am_on "\"OdsMultiThreadEnabled\": true, \"EventThreadScanCount\": $w, \"MaxFileScanSizeMB\": 4096,"
  else
    real_am_on "\"OdsMultiThreadEnabled\": false, \"EventThreadScanCount\": 1, \"MaxFileScanSizeMB\": 4096,"
  fi
  : >"$scratch/read.$w"
  : >"$scratch/scan.$w"
  : >"$scratch/ratio.$w"
  for ((r = 0; r < runs; r++)); do
    t0=$(now)
    find "$tree" -type f -print0 | xargs -0 -P "$w" -n $(((total + w - 1) / w)) cat >/dev/null
    t1=$(now)
    "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
    watcher=$!
    sleep 0.5 # the watcher subscribes (untimed)
    t2=$(now)
    ctl scan "$tree" || fail "scan: $ctl_out"
    wait "$watcher" || fail "watch ended with $?: $(cat "$scratch/watch.out")"
    t3=$(now)
    grep -qF "stopped: completed, $total files, 3 detections" "$scratch/watch.out" ||
      fail "the scan did not report $total files and 3 detections: $(grep -F stopped "$scratch/watch.out")"
    read_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e9}')
    scan_s=$(awk -v a="$t2" -v b="$t3" 'BEGIN {print (b - a) / 1e9}')
    echo "$read_s" >>"$scratch/read.$w"
    echo "$scan_s" >>"$scratch/scan.$w"
    awk -v a="$read_s" -v b="$scan_s" 'BEGIN {print a / b}' >>"$scratch/ratio.$w"
    put_back
  done
  echo "workers $w: read $(stats <"$scratch/read.$w") s, scan $(stats <"$scratch/scan.$w") s," \
    "read time / scan time $(stats <"$scratch/ratio.$w") ($runs rounds, $total files)"
done
real_stop
