#!/usr/bin/env bash
# A backup rewritten after quarantine (another content, another target path inside) is
# refused by `zvamctl quarantine restore` in plain words, and nothing is written.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
victim=$scratch/etc-victim.conf
echo "root's settings" >"$victim"
cp "$qtn_dir/$qtn_id.qtn" "$scratch/forged.qtn"
# The forgery: the same backup with its last bytes changed, as a rewrite would leave it.
printf 'XXXX' | dd of="$qtn_dir/$qtn_id.qtn" bs=1 seek=$(($(stat -c %s "$scratch/forged.qtn") - 4)) \
  conv=notrunc 2>/dev/null
qtn_restore_refused "changed after it was stored"
[ ! -e "$user_file" ] || fail "a file was written at the former path"
[ "$(cat "$victim")" = "root's settings" ] || fail "another file changed"
real_stop
echo "PASS $case_name"
