#!/usr/bin/env bash
# The whole scan road against a plain parallel read of the same tree, in one run:
#   bench/road/road_bench.sh BUILD [RUNS]
# BUILD is a build folder (Release for figures worth quoting) with bench/road/road_read.
# The build is installed into a scratch root and the daemon runs there with the real
# modules of the scan road (tests/e2e/zv_am_real.sh's set-up) and the stand-in engine
# loaded with ROAD_SIGS signatures, at the daemon's default log level. The tree:
# ROAD_FILES files of 1 to 64 KiB of random bytes in 64 folders, ROAD_LARGE files of
# ROAD_LARGE_MB MiB, and the standard test file in 3 places.
#
# First a check (untimed, at a verbose log level): two scans must each hand every file
# of the tree to the engine ("target_size(N) do TELVEX scan" once per file, "skip TELVEX
# scan" never: the size limit is raised past the large files), report every file and
# the 3 detections. Then for each worker count of ROAD_WORKERS (default "1 8"; the on-demand
# module's worker pool, set with the global configuration) and each of RUNS rounds
# (default 5), in turn:
#   read  road_read W LIST: W processes take the files one at a time from a shared
#         counter and read each to its end with read(2) into a 128 KiB buffer; it must
#         read every file and every byte of the tree
#   scan  zvamctl scan TREE, timed from the command to the stopped report that
#         `zvamctl watch --until-stopped` prints; it must report every file and the 3
#         detections (a file skipped or lost fails the bench)
# The page cache is warm for both (one untimed read first, and the tree fits in memory).
# The quarantined test files are put back before the next round (untimed). Printed: per
# worker count the read and scan times and the ratio read time / scan time (the scan's
# share of the read's rate), median with min and max, and the load of the machine; and
# the CPU seconds of the readers and of the daemon's worker process (every thread) and
# their ratio, which a loaded machine disturbs less than the times.
# With ROAD_PERF=FILE, one more scan per worker count (untimed, after the rounds, checked
# as theirs are) runs under `perf record -g` on the daemon's worker process (all its
# threads), into FILE.W (read it with `perf report -i FILE.W`). FILE may be relative to
# the folder the script is started from. Whether perf can record there (and into FILE's
# folder) is tried first: if not, the script says so and exits 1 before any other work.
set -euo pipefail

build=$(cd "${1:?usage: road_bench.sh BUILD [RUNS]}" && pwd)
runs=${2:-5}
files=${ROAD_FILES:-3000}
large=${ROAD_LARGE:-3}
large_mb=${ROAD_LARGE_MB:-50}
sigs=${ROAD_SIGS:-1000}
workers=${ROAD_WORKERS:-"1 8"}
perf_file=${ROAD_PERF:-}

if [ -n "$perf_file" ]; then
  case $perf_file in /*) ;; *) perf_file=$PWD/$perf_file ;; esac
  command -v perf >/dev/null || { echo "road_bench: ROAD_PERF is set but perf is not installed" >&2; exit 1; }
  probe=$(mktemp "$(dirname "$perf_file")/road_perf_probe.XXXXXX") ||
    { echo "road_bench: ROAD_PERF: cannot write into $(dirname "$perf_file")" >&2; exit 1; }
  if ! perf record -o "$probe" -- true >"$probe.out" 2>&1; then
    echo "road_bench: ROAD_PERF is set but perf cannot record here:" >&2
    cat "$probe.out" >&2
    rm -f "$probe" "$probe.out"
    exit 1
  fi
  rm -f "$probe" "$probe.out"
fi

export ZV_BUILD=$build
case_name=road_bench
here=$(cd "$(dirname "$0")" && pwd)

# Pattern file of the stand-in engine with $sigs text signatures.
pattern=$(mktemp "${TMPDIR:-/tmp}/road_pattern.XXXXXX")
trap 'rm -f "$pattern"' EXIT
python3 - "$sigs" >"$pattern" <<'PY'
import os, sys
print("BRENIC-PATTERN 1")
print("version 1234567")
for i in range(int(sys.argv[1])):
    # The random part leads, so the markers' first bytes differ as real signatures' do.
    print(f"sig text:{os.urandom(6).hex()}ROADSIG{i:05d} Road_Sig_{i} 0 Virus 3 2")
PY
export ZV_REAL_PATTERN_FILE=$pattern
. "$here/../../tests/e2e/zv_am_real.sh"
trap 'rc=$?; rm -f "$pattern"; (exit $rc); real_cleanup' EXIT

real_setup
tree=$scratch/tree
echo "tree: $files files of 1-64 KiB, $large of $large_mb MiB, 3 test files; $sigs signatures"
# One process writes the tree (a process per file is slow on a loaded machine).
python3 - "$tree" "$files" "$large" "$large_mb" <<'PY'
import os, random, sys
tree, files, large, large_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(64):
    os.makedirs(f"{tree}/d{d % 8}/e{d}", exist_ok=True)
for i in range(files):
    with open(f"{tree}/d{i % 8}/e{i % 64}/f{i}.bin", "wb") as f:
        f.write(os.urandom(random.randint(1024, 65535)))
for i in range(large):
    with open(f"{tree}/d{i}/large{i}.bin", "wb") as f:
        for _ in range(large_mb):
            f.write(os.urandom(1 << 20))
PY
test_files=("$tree/t0.com" "$tree/d1/e9/t1.com" "$tree/d7/e63/t2.com")
for f in "${test_files[@]}"; do test_file_text >"$f"; done
list=$scratch/list
find "$tree" -type f -print0 >"$list"
total=$(tr -cd '\0' <"$list" | wc -c)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {printf "%d", s}')
reader=$build/bench/road/road_read
[ -x "$reader" ] || fail "$reader not built (target road_read)"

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

am_config() { # the global configuration's extra members for $1 workers
  if [ "$1" -gt 1 ]; then
    echo "\"OdsMultiThreadEnabled\": true, \"EventThreadScanCount\": $1, \"MaxFileScanSizeMB\": 4096,"
  else
    echo "\"OdsMultiThreadEnabled\": false, \"EventThreadScanCount\": 1, \"MaxFileScanSizeMB\": 4096,"
  fi
}

read_cpu=0
read_tree() { # road_read with $1 workers; every file and every byte must be read
  local out
  out=$("$reader" "$1" "$list") || fail "road_read $1 failed: $out"
  [ "${out% *}" = "$total $bytes" ] || fail "road_read $1 read '$out', the tree has '$total $bytes'"
  read_cpu=${out##* }
}

worker_cpu() { # CPU seconds (user and system) the daemon's worker process used so far
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); print ($12 + $13) / hz}' "/proc/$worker/stat"
}

# scan_tree WHAT   zvamctl scan TREE with `zvamctl watch --until-stopped` into watch.out,
# to the stopped report, which must name every file and the 3 detections (WHAT names the
# scan in a failure). The watcher gets an untimed half second to subscribe: the default
# log level does not say when it has (so not real_scan_watched, which waits for that
# line). Only the command and the wait for the report are timed, into scan_t0 and scan_t1
# (ns), with the worker's CPU seconds read around them into scan_c0 and scan_c1; the
# command's bound and socket are taken before the clock starts (ctl takes a load-scaled
# bound, three processes, each time it is called).
scan_tree() {
  local what=$1 watcher bound sock
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  sleep 0.5
  scan_c0=$(worker_cpu)
  bound=$(zv_load_bound 60)
  sock=$(zv_socket_file "$scratch")
  scan_t0=$(now)
  ctl_out=$(timeout "$bound" "$zvamctl" -s "$sock" scan "$tree" 2>&1) || fail "$what: zvamctl scan: $ctl_out"
  wait "$watcher" || fail "$what: watch ended with $?: $(cat "$scratch/watch.out")"
  scan_t1=$(now)
  scan_c1=$(worker_cpu)
  grep -qF "stopped: completed, $total files, 3 detections" "$scratch/watch.out" ||
    fail "the $what did not report $total files and 3 detections: $(grep -F stopped "$scratch/watch.out")"
}

# The check: every file reaches the engine, none is skipped, in two scans one after the
# other (nothing the first scan learnt spares the second the reading).
echo "main=debug_level=7,kesp_log_file_MB=100,kesp_log_file_count=20" >"$work/zv_am.ini"
real_start
set -- $workers
real_am_on "$(am_config "$1")"
for check in 1 2; do
  from=$(cat "$log"* 2>/dev/null | grep -c "target_size([0-9]*) do TELVEX scan:" || true)
  real_scan_watched "$tree" "$scratch/check.out"
  grep -qF "stopped: completed, $total files, 3 detections" "$scratch/check.out" ||
    fail "check scan $check did not report $total files and 3 detections: $(grep -F stopped "$scratch/check.out")"
  done_now=$(cat "$log"* 2>/dev/null | grep -c "target_size([0-9]*) do TELVEX scan:" || true)
  skipped=$(cat "$log"* 2>/dev/null | grep -c "skip TELVEX scan" || true)
  [ $((done_now - from)) = "$total" ] ||
    fail "check scan $check handed $((done_now - from)) of $total files to the engine"
  [ "$skipped" = 0 ] || fail "check scan $check skipped $skipped files: $(grep -h "skip TELVEX scan" "$log"* | head -3)"
  put_back
done
real_stop
echo "main=debug_level=5" >"$work/zv_am.ini" # the daemon's default level
echo "check: two scans handed all $total files to the engine, none skipped"

real_start
worker=$(pgrep -P "$monitor" | head -n 1)
[ -n "$worker" ] || fail "no worker process under $monitor"
read_tree 8 # warms the page cache
echo "load before the rounds: $(uptime)"
for w in $workers; do
  real_am_on "$(am_config "$w")"
  # An untimed scan first: the modules took the configuration (at this log level
  # real_am_on cannot see them start) and the daemon is as warm as the page cache.
  scan_tree "untimed scan"
  put_back
  for k in read scan ratio read_cpu scan_cpu cpu_ratio; do : >"$scratch/$k.$w"; done
  for ((r = 0; r < runs; r++)); do
    t0=$(now)
    read_tree "$w"
    t1=$(now)
    scan_tree "timed scan $((r + 1))"
    read_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e9}')
    scan_s=$(awk -v a="$scan_t0" -v b="$scan_t1" 'BEGIN {print (b - a) / 1e9}')
    scan_cpu=$(awk -v a="$scan_c0" -v b="$scan_c1" 'BEGIN {print b - a}')
    echo "$read_s" >>"$scratch/read.$w"
    echo "$scan_s" >>"$scratch/scan.$w"
    awk -v a="$read_s" -v b="$scan_s" 'BEGIN {print a / b}' >>"$scratch/ratio.$w"
    echo "$read_cpu" >>"$scratch/read_cpu.$w"
    echo "$scan_cpu" >>"$scratch/scan_cpu.$w"
    awk -v a="$read_cpu" -v b="$scan_cpu" 'BEGIN {print (b > 0) ? a / b : 0}' >>"$scratch/cpu_ratio.$w"
    put_back
  done
  echo "workers $w: read $(stats <"$scratch/read.$w") s, scan $(stats <"$scratch/scan.$w") s," \
    "read time / scan time $(stats <"$scratch/ratio.$w") ($runs rounds, $total files, $((bytes >> 20)) MiB)"
  echo "workers $w: CPU of the readers $(stats <"$scratch/read_cpu.$w") s, of the daemon" \
    "$(stats <"$scratch/scan_cpu.$w") s, read CPU / scan CPU $(stats <"$scratch/cpu_ratio.$w")"
  if [ -n "$perf_file" ]; then # one more scan (untimed) under perf, into FILE.W
    perf record -F 2999 -g -p "$worker" -o "$perf_file.$w" >"$scratch/perf.out" 2>&1 &
    perf_pid=$!
    real_bg+=("$perf_pid")
    sleep 1 # perf attaches
    scan_tree "profiled scan"
    kill -INT "$perf_pid"
    wait "$perf_pid" || true # perf ends on SIGINT with a status of its own
    [ -s "$perf_file.$w" ] || fail "perf record wrote nothing: $(cat "$scratch/perf.out")"
    put_back # after perf stopped: the restores are not the scan's
    echo "workers $w: profile of one scan in $perf_file.$w"
  fi
done
echo "load after the rounds: $(uptime)"
real_stop
