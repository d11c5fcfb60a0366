#!/usr/bin/env bash
# The whole daemon: the top-N listing of scanned files (am_get_rts_topn_scanned_files)
# is written for its caller only into a new file or the regular file of one name at the
# path given. A FIFO nobody reads, a device, a second hard link of another file and a
# symbolic link are refused at once with the reason, and nothing there is opened or
# changed: a FIFO once held a pool thread in its open for ever (the command never
# answered), and a second link truncated the file it shares.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
real_start
real_am_on

d=$scratch/topn
mkdir -p "$d"
printf 'keep' >"$d/other"
mkfifo "$d/fifo"
# A device of our own (the null device's numbers); where none can be made, the null
# device itself.
device=$d/device
mknod "$device" c 1 3 2>/dev/null || device=/dev/null
ln "$d/other" "$d/second"
ln -s "$d/other" "$d/link"
printf 'an older listing' >"$d/old"

# name | path | the reason of the refusal ("" when the listing is written)
cases=(
  "fifo|$d/fifo|not a regular file"
  "device|$device|not a regular file"
  "folder|$d|not a regular file"
  "second hard link|$d/second|a file with more than one name"
  "symbolic link|$d/link|a symbolic link"
  "new file|$d/new|"
  "existing file|$d/old|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name path reason <<<"$entry"
  rc=0
  ctl call am_get_rts_topn_scanned_files "{\"path\":\"$path\"}" || rc=$?
  echo "\$ zvamctl call am_get_rts_topn_scanned_files {\"path\":\"$path\"} ($name): exit $rc"
  echo "$ctl_out"
  if [ -n "$reason" ]; then
    [ $rc = 1 ] || fail "$name: exit $rc: $ctl_out"
    grep -qxF "zvamctl: am_get_rts_topn_scanned_files refused: the top-N listing was not written to $path: $reason; nothing there was opened or changed" \
      <<<"$ctl_out" || fail "$name: said $ctl_out"
    zv_wait_for "$log" "[SCAN] top-N listing not written to $path: $reason" 30 ||
      fail "$name: the daemon's log does not say why"
  else
    [ $rc = 0 ] || fail "$name: exit $rc: $ctl_out"
    [ -f "$path" ] && [ ! -L "$path" ] || fail "$name: no listing at $path"
    [ "$(cat "$path")" != "an older listing" ] || fail "$name: the older listing was kept"
  fi
  # The file that shares its inode with the second link is never truncated.
  [ "$(cat "$d/other")" = keep ] || fail "$name: the other file now holds '$(cat "$d/other")'"
  [ -p "$d/fifo" ] || fail "$name: the FIFO is gone"
done

# The channel still answers: no pool thread was left in an open.
ctl call am_get_rts_topn_scanned_files "{\"path\":\"$d/again\"}" || fail "again: $ctl_out"
[ -f "$d/again" ] || fail "no listing at $d/again"
echo "ok"
