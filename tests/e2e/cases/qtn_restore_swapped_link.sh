#!/usr/bin/env bash
# The user swaps the quarantined file's folder for a link to a root-owned folder:
# `zvamctl quarantine restore` refuses in plain words and writes nothing there.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh"

real_setup
qtn_quarantine_sample
protected=$scratch/protected
mkdir -p "$protected"
qtn_user_run mv "$user_dir" "$user_dir.old" || fail "the user cannot move the folder"
qtn_user_run ln -s "$protected" "$user_dir" || fail "the user cannot make the link"
qtn_restore_refused "is a link or not a folder"
[ -z "$(ls -A "$protected")" ] || fail "written through the link: $(ls -A "$protected")"
[ -z "$(ls -A "$user_dir.old")" ] || fail "written in the old folder"
real_stop
echo "PASS $case_name"
