#!/usr/bin/env bash
# timeout: 150
# The whole daemon: `zvamctl scan FILE` of sparse files (no disk used) whose size does
# not fit the io-plugin's signed 32-bit size: 2 GiB, 4 GiB and 4 GiB + 64 KiB, each
# holding the anti-malware test file at its start. Each is skipped and said not scanned,
# with its reason in the log, never scanned under a wrapped size (4 GiB + 64 KiB was once
# read as 64 KiB and quarantined, 4 GiB as an empty file), and left where it is.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
real_vm_config_file 3 2 3
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

sample=$scratch/sample
mkdir -p "$sample"
for size in 2147483648 4294967296 4295032832; do
  f=$sample/big.$size
  test_file_text >"$f"
  truncate -s "$size" "$f"
  rc=0
  ctl scan "$f" || rc=$?
  [ "$rc" = 2 ] || fail "zvamctl scan of $size bytes exited $rc, not 2: $ctl_out"
  grep -qxF "$f: not scanned: skipped by the configuration's limits" <<<"$ctl_out" ||
    fail "the file of $size bytes was reported as: $ctl_out"
  [ "$(stat -c %s "$f")" = "$size" ] || fail "the file of $size bytes was touched"
  zv_wait_for "$log" "size $size does not fit the 32-bit size" 10 || fail "no reason for $size in the log"
  zv_wait_for "$log" "[$f] target_size(0) skip TELVEX scan:" 10 || fail "no skip of $size in the log"
  rm -f "$f"
done
[ -z "$(ls -A "$scratch/var/opt/zv_agent/guests/$host_vm/quarantined" | grep -E '\.(qtn|inf)$' || true)" ] ||
  fail "a backup was stored"
real_stop
echo "PASS $case_name"
