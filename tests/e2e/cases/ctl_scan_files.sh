#!/usr/bin/env bash
# timeout: 150
# The whole daemon: `zvamctl scan FILE...` scans the files at once (the synchronous
# scan) with the host's manual-scan settings and says per file what happened: clean, or
# the detection with its action, result and quarantine id, or why it was not scanned.
# Its exit status is the scanner clients' one: 0 clean, 1 detected, 2 error. Without a
# manual-scan configuration it says so; `scan --help` scans nothing. A file named twice
# is scanned once and said once.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
echo "nothing to see" >"$sample/clean.txt"
test_file_text >"$sample/t.com"

# No manual-scan configuration stored yet: nothing can scan, and that is said.
run 2 scan "$sample/clean.txt"
grep -qF "$sample/clean.txt: not scanned: no manual-scan configuration to scan with" <<<"$ctl_out" ||
  fail "no word of the missing configuration: $ctl_out"
grep -qF "has no manual-scan configuration" <<<"$ctl_out" || fail "no reason: $ctl_out"

real_vm_config_file 3 2 3
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"

run 0 scan "$sample/clean.txt"
[ "$ctl_out" = "$sample/clean.txt: clean" ] || fail "not one clean line: $ctl_out"

run 1 scan "$sample/clean.txt" "$sample/t.com"
grep -qxF "$sample/clean.txt: clean" <<<"$ctl_out" || fail "no clean line: $ctl_out"
grep -qE "^$sample/t\.com: detected Eicar_test_file, action quarantine done, quarantine id [^ ]+$" \
  <<<"$ctl_out" || fail "no detection line: $ctl_out"
[ ! -e "$sample/t.com" ] || fail "the detected file was not quarantined"
# The id printed is the one the listing and restore take.
id=$(sed -n "s|^$sample/t\.com: detected .*, quarantine id \([^ ]*\)\$|\1|p" <<<"$ctl_out")
[ -n "$id" ] && [ "${id%.qtn}" = "$id" ] || fail "not a quarantine id: '$id'"
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$id " <<<"$ctl_out" || fail "$id is not listed: $ctl_out"
run 0 -v "$host_vm" quarantine restore "$id"
[ -e "$sample/t.com" ] || fail "$id was not restored"
rm -f "$sample/t.com"

run 2 scan "$sample/missing" "$sample/clean.txt"
grep -qxF "$sample/missing: not scanned: No such file or directory" <<<"$ctl_out" ||
  fail "no error line: $ctl_out"

# A name given again is scanned once and said once; a link to the same file says so and
# points at that line; a second hard link is a name of its own, scanned and acted on
# with a line of its own. No line claims what another line's entry did: the store
# keeps exactly one backup per quarantine id printed.
qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined
backups() { find "$qtn_dir" -maxdepth 1 -name '*.qtn' 2>/dev/null | wc -l; }
test_file_text >"$sample/t.com"
ln -s "$sample/t.com" "$sample/link.com"
ln "$sample/t.com" "$sample/hard.com"
had=$(backups)
run 1 scan "$sample/t.com" "$sample/t.com" "$sample/link.com" "$sample/t.com" "$sample/hard.com"
[ "$(grep -c . <<<"$ctl_out")" = 3 ] || fail "not one line per file: $ctl_out"
grep -qE "^$sample/t\.com: detected Eicar_test_file, action quarantine done, quarantine id [^ ]+$" \
  <<<"$ctl_out" || fail "no line of the file named three times: $ctl_out"
grep -qxF "$sample/link.com: the same file as $sample/t.com, scanned once (see its line)" <<<"$ctl_out" ||
  fail "no line of the link: $ctl_out"
grep -qE "^$sample/hard\.com: detected Eicar_test_file, action quarantine done, quarantine id [^ ]+$" \
  <<<"$ctl_out" || fail "no line of the second hard link: $ctl_out"
ids=$(sed -n 's/.*, quarantine id \([^ ]*\)$/\1/p' <<<"$ctl_out" | sort -u | wc -l)
[ "$ids" = 2 ] || fail "not two quarantine ids: $ctl_out"
[ "$(backups)" = $((had + 2)) ] || fail "$(($(backups) - had)) backups for two quarantines: $(ls "$qtn_dir")"
[ ! -e "$sample/t.com" ] && [ ! -e "$sample/hard.com" ] || fail "a quarantined name is still there"
rm -f "$sample/link.com"

# Help is help: no file named --help is scanned.
from=$(wc -l <"$log")
run 0 scan --help
grep -qF "usage: zvamctl [-s SOCKET] [-v VM] scan" <<<"$ctl_out" || fail "no usage: $ctl_out"
! tail -n +$((from + 1)) "$log" | grep -F "am_scan_sync_manual" >/dev/null || fail "scan --help scanned"
real_stop
echo "PASS $case_name"
