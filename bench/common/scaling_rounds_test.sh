#!/usr/bin/env bash
# scaling_rounds_test.sh WITH_CONTROL WITHOUT_CONTROL: the scaling script's own check
# (nothing is timed): without arguments, and for a program without the control loop, it
# prints its usage and the programs it works with, never a traceback; one short round on
# a program with the control prints the round and the summary.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
with=${1:?usage: $0 WITH_CONTROL WITHOUT_CONTROL}
without=${2:?usage: $0 WITH_CONTROL WITHOUT_CONTROL}
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "no python3: skipped"; exit 77; }
script=$here/scaling_rounds.py

# run ARGS...   the script's status in rc, its output in out
run() { rc=0; out=$(python3 "$script" "$@" 2>&1) || rc=$?; }
usage_shown() { # WHAT
  grep -qF "usage: scaling_rounds.py BIN PATH_REGEX ROUNDS REPS" <<<"$out" || fail "$1: no usage: $out"
  grep -qF "BUILD/bench/scancache/scancache_bench" <<<"$out" || fail "$1: the programs are not named: $out"
  grep -qF "Traceback" <<<"$out" && fail "$1: a traceback: $out"
  return 0
}

run
[ $rc = 2 ] || fail "no arguments: status $rc: $out"
usage_shown "no arguments"
run "$without" BM_ 1 1 --benchmark_min_time=0.01
[ $rc = 2 ] || fail "a program without the control: status $rc: $out"
grep -qF "runs no control loop on 1, 2, 4 and 8 threads" <<<"$out" || fail "no reason: $out"
usage_shown "a program without the control"
run "$with" 'BM_LookupHit/' 1 1 --benchmark_min_time=0.01
[ $rc = 0 ] || fail "one round: status $rc: $out"
grep -qE "^round 0 control 8/1 [0-9.]+ \| BM_LookupHit 1t=" <<<"$out" || fail "no round: $out"
grep -qF "SUMMARY BM_LookupHit: 1 thread " <<<"$out" || fail "no summary: $out"
echo PASS
