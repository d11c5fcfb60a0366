#!/usr/bin/env bash
# timeout: 240
# The whole daemon: the clean's copy needs room. The daemon's clean folder ./telvex/tmp
# (under its working folder) is a small file system of its own (a tmpfs mounted inside
# the daemon's private mount namespace only). A clean whose copy would not leave 64 MiB
# free there is refused before anything is copied, on the synchronous and the folder
# road: result -97, with words on zvamctl's lines (exit status 1, detected) and the
# sizes in the log; the user's file keeps its
# content, size, owner, mode and times, and nothing is left in the clean folder or
# beside the file. The clean's second action, quarantine, follows a refused clean: for
# a file over the quarantine's size limit it fails too and the clean's refusal is what
# is reported; for a small file the agent's synchronous scan reports the quarantine
# done, and the restored file is the file as it was. The room counts the file's data
# blocks only: a sparse file whose data fits is cleaned (its holes stay holes in the
# copy), a file of the same apparent size with its data written is refused.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
clean_dir=/var/opt/zv_agent/am/telvex/tmp # as the daemon sees it
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker in the log"
[ "$(readlink "/proc/$worker/cwd")" = /var/opt/zv_agent/am ] ||
  fail "the worker works in $(readlink "/proc/$worker/cwd"), not /var/opt/zv_agent/am"

# in_daemon_ns CMD...   CMD in the daemon's mount namespace
in_daemon_ns() { nsenter --target "$monitor" --mount -- "$@"; }

# clean_fs SIZE   a fresh tmpfs of SIZE (root's, 0700) as the clean folder
clean_fs() {
  in_daemon_ns sh -c "umount '$clean_dir' 2>/dev/null; mount -t tmpfs -o size=$1,mode=0700 zv-clean '$clean_dir'" ||
    fail "no tmpfs of $1 over the clean folder"
}

# clean_dir_empty   fails when the clean folder holds anything
clean_dir_empty() {
  local left
  left=$(in_daemon_ns ls -A "$clean_dir") || fail "the clean folder cannot be listed"
  [ -z "$left" ] || fail "the clean folder holds $left"
  [ -z "$(ls -A "$user_dir" | grep -F zvclean || true)" ] || fail "a temporary file was left beside the file"
}

# refusal_line FILE   the log line of a clean of FILE refused for room, sizes as the
#   daemon counts them: the file's data blocks (at most its size) and the free room
refusal_line() {
  local blocks size need free
  read -r blocks size <<<"$(stat -c '%b %s' "$1")"
  need=$((blocks * 512))
  [ "$need" -le "$size" ] || need=$size
  free=$(in_daemon_ns stat -f -c '%a * %S' "$clean_dir") || fail "no room figure of the clean folder"
  echo "[SCAN] clean of $1 refused: its copy needs $need bytes, ./telvex/tmp has $((free)) free"
}

# logged N TEXT   waits (bounded) until the log holds TEXT N times: the daemon's log
#   thread writes its lines up to a second after they were made
logged() { zv_wait_count "$log" "$2" "$1" 30; }

# state FILE   what must not change on a refused clean: content, size, owner, mode, times
state() { printf '%s %s\n' "$(sha256sum <"$1")" "$(stat -c '%s %u:%g %a %Y %Z' "$1")"; }

no_room_words="no room for its copy in ./telvex/tmp, or a write failed (see the daemon's log)"

# 8 MiB: no clean leaves 64 MiB free there. The clean's second action, quarantine,
# fails too for a file over the quarantine's size limit (1 MiB): the reply is the
# clean's refusal.
clean_fs 8m
act_config 4
file=$user_dir/report.txt
act_user_run sh -c "{ printf 'head %s tail\n' $act_clean_mark; head -c 1572864 /dev/urandom | base64; } >'$file' && chmod 0640 '$file'" ||
  fail "the user cannot write"
before=$(state "$file")
want=$(refusal_line "$file")
rc=0
ctl scan "$file" || rc=$?
printf '$ zvamctl scan %s\n%s\n(exit %d)\n' "$file" "$ctl_out" "$rc"
[ "$rc" = 1 ] || fail "zvamctl scan exited $rc, not 1 (detected): $ctl_out"
[ "$ctl_out" = "$file: detected Clean_Mark, action clean failed (result -97: $no_room_words)" ] ||
  fail "the refused clean was reported as: $ctl_out"
logged 1 "$want" || fail "no refusal in the log (wanted: $want)"
logged 1 "KXCleanVirus():$file ret=-97" || fail "no clean result -97 in the log"
logged 1 "quarantine virus file: $file ret=-77" || fail "the second action was not tried"
[ "$(state "$file")" = "$before" ] || fail "the file changed: $(state "$file"), was $before"
clean_dir_empty
act_store_empty
# The folder road refuses the same way; its watch line names both actions.
real_scan_watched "$user_dir" "$scratch/watch.out"
cat "$scratch/watch.out"
grep -qF "detection: Clean_Mark in $file, action clean failed (result -97: $no_room_words), then quarantine failed (result -77: " "$scratch/watch.out" ||
  fail "the folder scan's refused clean was reported as: $(cat "$scratch/watch.out")"
logged 2 "$want" || fail "no refusal of the folder scan's clean in the log"
[ "$(state "$file")" = "$before" ] || fail "the file changed in the folder scan"
clean_dir_empty
act_store_empty
act_user_run rm -f "$file"

# The agent's synchronous scan asking for the clean of a small file: the refused clean
# is followed by the second action, quarantine, which keeps the content as it was.
file=$user_dir/note.txt
act_user_run sh -c "printf 'head %s tail\n' $act_clean_mark >'$file' && chmod 0640 '$file'" ||
  fail "the user cannot write"
before=$(state "$file")
want=$(refusal_line "$file")
act_sync_start 4 "$file"
act_sync_reply
e=$(act_entry "$file")
grep -qE '"virusName":"Clean_Mark",.*"action":3,"quarantineID":"[^"]+","errorCode":0$' <<<"$e" ||
  fail "the refused clean was not followed by the quarantine: ${e:-$reply}"
logged 1 "$want" || fail "no refusal in the log (wanted: $want)"
logged 1 "KXCleanVirus():$file ret=-97" || fail "no clean result -97 in the log"
[ ! -e "$file" ] || fail "the quarantined file is still there"
clean_dir_empty
id=$(sed -nE 's/.*"quarantineID":"([^"]+)".*/\1/p' <<<"$e")
id=${id%.qtn}
ctl quarantine list || fail "quarantine list: $ctl_out"
grep -qF "$id " <<<"$ctl_out" || fail "$id is not listed: $ctl_out"
ctl -v "$host_vm" quarantine restore "$id" || fail "restore: $ctl_out"
[ "$(sha256sum <"$file")" = "${before%% *}  -" ] || fail "the restored file is not the file as it was"
act_user_run rm -f "$file"

# 72 MiB: 8 MiB for a copy's data. A 24 MiB file with one block of data fits; the same
# apparent size written through does not.
clean_fs 72m
sparse=$user_dir/sparse.img
act_user_run sh -c "printf 'start %s\n' $act_clean_mark >'$sparse' && truncate -s 24M '$sparse'" ||
  fail "the user cannot write"
[ "$(stat -c %b "$sparse")" -lt 1024 ] || skip_holes=1
dense=$user_dir/dense.img
act_user_run sh -c "{ printf 'start %s\n' $act_clean_mark; head -c 18874368 /dev/urandom | base64 -w 0; } | head -c 25165824 >'$dense'" ||
  fail "the user cannot write"
[ "$(stat -c %s "$dense")" = 25165824 ] || fail "the dense file is not 24 MiB"
dense_before=$(state "$dense")
dense_want=$(refusal_line "$dense")
if [ -z "${skip_holes:-}" ]; then
  ctl scan "$sparse" && fail "a detected file exits 0: $ctl_out"
  [ "$ctl_out" = "$sparse: detected Clean_Mark, action clean done" ] ||
    fail "the sparse file's clean was reported as: $ctl_out"
  grep -qF "$act_clean_mark" "$sparse" && fail "the detection is still in the sparse file"
  [ "$(stat -c %s "$sparse")" = 25165824 ] || fail "the cleaned file is $(stat -c %s "$sparse") bytes"
else
  echo "the scratch file system keeps no holes: the sparse file is left out"
fi
clean_dir_empty
ctl scan "$dense" && fail "a detected file exits 0: $ctl_out"
[ "$ctl_out" = "$dense: detected Clean_Mark, action clean failed (result -97: $no_room_words)" ] ||
  fail "the dense file's clean was reported as: $ctl_out"
logged 1 "$dense_want" || fail "no refusal of the dense file in the log (wanted: $dense_want)"
# Logged before the dense file's lines, so written by now.
grep -qF "[SCAN] clean of $sparse refused" "$log" && fail "the sparse file's clean was refused"
[ "$(state "$dense")" = "$dense_before" ] || fail "the dense file changed"
clean_dir_empty
real_stop
echo "PASS $case_name"
