#!/usr/bin/env bash
# timeout: 300
# The whole daemon: every place of the channel's busy share taken (the most watchers,
# the rest by file scans the engine holds), so that any other command is answered
# "busy: try again". The administrator's global configuration and `zvamctl stop` were
# refused so too; they have places of their own: both are answered, and the daemon
# stops by its orderly road. Only the daemon's own socket is used.
. "$(dirname "$0")/../zv_am_real.sh"

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
watchers=224 # the channel's bound of watchers
scans=16     # with the watchers, the busy share of 256 places (16 left to the others)
pattern=$scratch/pattern.txt
cp "$real_top/etc/demo/virus_pattern.txt" "$pattern"
echo "sig text:ZV_HELD_SCAN_MARKER Held_Marker 0 Virus 3 2 delay=10000" >>"$pattern"
ZV_REAL_PATTERN_FILE=$pattern real_setup
real_start
real_am_on
real_vm_config_file
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker"
sock=$(zv_socket_file "$scratch")

# The watchers hold their places until the load's standard input (a pipe of ours) ends.
mkfifo "$scratch/hold"
"$load" "$sock" "$watchers" 0 <"$scratch/hold" >"$scratch/load.out" 2>&1 &
real_bg+=("$!")
exec {hold}>"$scratch/hold"
zv_until 60 0.05 grep -q '^ready' "$scratch/load.out" || fail "the load is not ready: $(cat "$scratch/load.out")"
read -r _ taken _ <"$scratch/load.out"
[ "$taken" = "$watchers" ] || fail "$taken of $watchers watchers taken"

# Each scan holds its place while the engine takes its files, 10 s each.
for ((i = 0; i < scans; i++)); do
  mkdir -p "$scratch/held/$i"
  for f in 1 2 3 4; do printf 'ZV_HELD_SCAN_MARKER %d %d\n' "$i" "$f" >"$scratch/held/$i/h$f.bin"; done
  timeout "$(zv_load_bound 200)" "$zvamctl" -s "$sock" scan "$scratch/held/$i"/h*.bin >"$scratch/scan.$i" 2>&1 &
  real_bg+=("$!")
done
began=$(date +%s)
# Every scan is in (each holds its place for its four files' 40 s; their own start takes
# longer on a busy machine) before any other command is sent: a command of ours that
# took a place while the last scans came in would have had one of them refused. Then
# the share is full, and another command is refused.
scans_in() { started=$(zv_count "$log" "start_am_scan_sync doing"); [ "$started" -ge "$scans" ]; }
zv_until 30 0.1 scans_in || fail "$started of $scans scans started: $(cat "$scratch"/scan.*)"
! ctl call am_get_metrics || fail "a command was taken with the busy share full: $ctl_out"
grep -qF "busy: try again" <<<"$ctl_out" || fail "the busy share never filled: $ctl_out"
ctl call ping || fail "ping: $ctl_out"

ctl config-global "$scratch/global_config.json" || fail "config-global refused: $ctl_out"
zv_wait_for "$log" "takes a place of its own" 10 || fail "no line for the place of its own"
ctl stop || fail "zvamctl stop refused: $ctl_out"
echo "held scans' first answer after $(( $(date +%s) - began )) s: $(head -c 200 "$scratch/scan.0")"
zv_wait_gone "$monitor" 60 || fail "the monitor still runs"
zv_wait_gone "$worker" 10 || fail "the worker still runs"
monitor=""
grep -aqF "[zv_am-M/2] | [DAEMON] Child process exited with status 0 " "$log" ||
  fail "the worker did not end with status 0: $(grep -aF 'Child process exited' "$log")"
exec {hold}>&-
echo "PASS $case_name"
