#!/usr/bin/env bash
# The whole daemon: the top-N listing of scanned files (am_get_rts_topn_scanned_files)
# is written for its caller only into a new file or the regular file of one name at the
# full path given, whose folders the daemon (root) reaches from "/" without following a
# link. A user who owns a folder on the way and makes it a link to a folder of root's, a
# relative path (once taken in the daemon's working folder, where the quarantine's key
# lies), a FIFO nobody reads, a device, a second hard link of another file, a symbolic
# link and an immutable file are refused at once with the reason, and nothing there is
# opened or changed: a FIFO once held a pool thread in its open for ever (the command
# never answered), a second link truncated the file it shares, a link on the way had
# root truncate and make files in root's own folder, and an immutable file was answered
# -1 without a reason.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_qtn_restore.sh" # qtn_user_run: the user 4242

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

# A folder of root's, 0700, with a file of root's, 0600, beside a user's folder "out"
# that the user replaces by a link to root's folder.
root_dir=$scratch/rootonly
mkdir -m 0700 "$root_dir"
printf 'keep' >"$root_dir/victim.conf"
chmod 0600 "$root_dir/victim.conf"
user_home=$scratch/home/u
mkdir -p "$user_home/out"
if command -v setpriv >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  chmod 0755 "$scratch" "$scratch/home"
  chown -R $qtn_uid:$qtn_gid "$user_home"
  qtn_user_run sh -c "rmdir '$user_home/out' && ln -s '$root_dir' '$user_home/out'" ||
    fail "the user cannot put a link at its own folder"
else
  echo "no second user here: root puts the link at the user's folder"
  rmdir "$user_home/out"
  ln -s "$root_dir" "$user_home/out"
fi

# Relative paths name files of the daemon's working folder ($work): they must stay.
relative_kept=(zv_am.ini)
[ -f "$work/qtn.key" ] && relative_kept+=(qtn.key)
sums() { (cd "$work" && sha256sum "${relative_kept[@]}"); }
work_before=$(sums)

# An immutable file, where the file system of the scratch root can hold one.
frozen=$d/frozen
printf 'keep' >"$frozen"
immutable_skip=""
chattr +i "$frozen" 2>"$scratch/chattr.err" ||
  immutable_skip="the file system of $d cannot make a file immutable: $(cat "$scratch/chattr.err")"
# The scratch root's removal needs the file mutable again; the case's status stays.
unfreeze() { chattr -i "$frozen" 2>/dev/null || true; }
trap 'status=$?; unfreeze; (exit $status); real_cleanup' EXIT

full_path='not a full path (one from "/" without "." or ".." names)'
# name | path | the reason of the refusal ("" when the listing is written)
cases=(
  "link at a folder on the way|$user_home/out/victim.conf|a folder on the way is a symbolic link"
  "link at a folder on the way, new name|$user_home/out/planted.txt|a folder on the way is a symbolic link"
  "relative path|qtn.key|$full_path"
  "relative path of the ini file|zv_am.ini|$full_path"
  "relative path into the store|../guests/$host_vm/quarantined/x.inf|$full_path"
  "relative new name|planted.txt|$full_path"
  "a file on the way|$d/other/x|a name on the way is not a folder"
  "fifo|$d/fifo|not a regular file"
  "device|$device|not a regular file"
  "folder|$d|not a regular file"
  "second hard link|$d/second|a file with more than one name"
  "symbolic link|$d/link|a symbolic link"
  "immutable file|$frozen|Operation not permitted"
  "new file|$d/new|"
  "existing file|$d/old|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name path reason <<<"$entry"
  if [ "$name" = "immutable file" ] && [ -n "$immutable_skip" ]; then
    echo "$name: skipped: $immutable_skip"
    continue
  fi
  rc=0
  ctl call am_get_rts_topn_scanned_files "{\"path\":\"$path\"}" || rc=$?
  echo "\$ zvamctl call am_get_rts_topn_scanned_files {\"path\":\"$path\"} ($name): exit $rc"
  echo "$ctl_out"
  if [ -n "$reason" ]; then
    [ $rc = 1 ] || fail "$name: exit $rc: $ctl_out"
    grep -xF "zvamctl: am_get_rts_topn_scanned_files refused: the top-N listing was not written to $path: $reason; nothing there was opened or changed" \
      <<<"$ctl_out" >/dev/null || fail "$name: said $ctl_out"
    zv_wait_for "$log" "[SCAN] top-N listing not written to $path: $reason" 30 ||
      fail "$name: the daemon's log does not say why"
  else
    [ $rc = 0 ] || fail "$name: exit $rc: $ctl_out"
    [ -f "$path" ] && [ ! -L "$path" ] || fail "$name: no listing at $path"
    [ "$(cat "$path")" != "an older listing" ] || fail "$name: the older listing was kept"
  fi
  # The file that shares its inode with the second link is never truncated, root's
  # folder gets no file and keeps its own, the daemon's working folder is untouched.
  [ "$(cat "$d/other")" = keep ] || fail "$name: the other file now holds '$(cat "$d/other")'"
  [ -p "$d/fifo" ] || fail "$name: the FIFO is gone"
  [ "$(cat "$root_dir/victim.conf")" = keep ] || fail "$name: root's victim.conf was changed"
  [ "$(stat -c %u:%a "$root_dir/victim.conf")" = 0:600 ] || fail "$name: victim.conf's owner or mode"
  [ "$(ls -A "$root_dir")" = victim.conf ] || fail "$name: made in root's folder: $(ls -A "$root_dir")"
  [ "$(sums)" = "$work_before" ] || fail "$name: the daemon's working folder changed"
  [ ! -e "$work/planted.txt" ] || fail "$name: a file made in the daemon's working folder"
  [ "$(cat "$frozen")" = keep ] || fail "$name: the immutable file changed"
done

# The channel still answers: no pool thread was left in an open.
ctl call am_get_rts_topn_scanned_files "{\"path\":\"$d/again\"}" || fail "again: $ctl_out"
[ -f "$d/again" ] || fail "no listing at $d/again"
echo "ok"
