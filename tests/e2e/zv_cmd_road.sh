#!/usr/bin/env bash
# Helpers of the command-road cases (sourced after zv_am_real.sh): the agent events the
# channel journals, read with `zvamctl call journal` (no subscription to race with).
#
#   journal_texts            the texts of the journalled agent events, one a line
#   wait_scan_end SECONDS    waits (bounded) until an anti-malware scan of the host
#                            stopped; its event text in $scan_end
#   slow_pattern FILE        the demonstration pattern plus a row whose hits take 250 ms
#                            (marker ZV_SLOW_SCAN_MARKER), for scans that run a while
#   slow_sample DIR N        DIR with N files that each hold that marker

journal_texts() {
  ctl call journal '{"max": 1000}' || fail "journal: $ctl_out"
  grep -oE '"text":[[:space:]]*"[^"]*"' <<<"$ctl_out" | sed -E 's/^"text":[[:space:]]*"(.*)"$/\1/'
}

scan_end=""
wait_scan_end() {
  local limit=${1:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    scan_end=$(journal_texts | grep -E '^900[2368]\|' | tail -n 1 || true)
    [ -n "$scan_end" ] && return 0
    sleep 0.2
  done
  fail "no end of the scan within ${limit}s: $(journal_texts | tr '\n' ' ')"
}

slow_pattern() {
  cat "$real_top/etc/demo/virus_pattern.txt" >"$1"
  echo "sig text:ZV_SLOW_SCAN_MARKER Slow_Marker 0 Virus 3 2 delay=250" >>"$1"
}

slow_sample() {
  local i
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do echo "ZV_SLOW_SCAN_MARKER $i" >"$1/f$i.txt"; done
}
