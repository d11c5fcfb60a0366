#!/usr/bin/env bash
# timeout: 240
# The whole daemon: a quarantine store of 3 MB and a restore into a full file system.
# The host's VM folder (guests/0000-0000-0000, which holds its quarantine folder) is a
# 3 MB tmpfs of its own inside the daemon's private mount namespace. A detected file of
# 4 MiB fails at the copy's write into the store, one of 2 MiB at the engine's encoding
# (its copy fits, the backup beside it does not): zvamctl says the store's file system is
# full and that the file is kept (result -118, exit 1), the log names the write and the
# system's reason, the file keeps its content, size, owner, mode and times, and the store
# holds nothing. A restore into a former path whose file system is full (a 1 MB tmpfs
# the user's file lived on), and a restore while the store itself is full (the copy is
# decoded there first), say whose file system is full; nothing is written at the former
# path, the backup stays listed; with room again the same restore gives the file back.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
vm_dir=/var/opt/zv_agent/guests/$host_vm # as the daemon sees it
store=$vm_dir/quarantined

# in_daemon_ns CMD...   CMD in the daemon's mount namespace
in_daemon_ns() { nsenter --target "$monitor" --mount -- "$@"; }

# store_names   what the store folder holds, as the daemon sees it
store_names() { in_daemon_ns ls -A "$store"; }

# logged TEXT   waits (bounded) until the log holds TEXT: the daemon's log thread writes
#   its lines up to a second after they were made
logged() { zv_wait_for "$log" "$1" 30; }

# state FILE   what a failed quarantine must not change: content, size, owner, mode, times
state() { printf '%s %s\n' "$(sha256sum <"$1")" "$(stat -c '%s %u:%g %a %Y %Z' "$1")"; }

# digest FILE   the content's digest, as the daemon's namespace sees FILE
digest() { in_daemon_ns sha256sum -- "$1" | cut -d' ' -f1; }

# restore_when_full WHERE WHOSE WORDS FILLER   a restore of $id to $file while FILLER fills
#   a file system: zvamctl exits 1 and says "WORDS (No space left on device); nothing was
#   written..." (WHERE, as "into a full file system", names the case in failures), the log
#   names WHOSE file system refused the write, $file's folder holds what it held and the
#   copy stays in the store and in the list; with FILLER gone the same restore gives back
#   the file whose digest is $content.
restore_when_full() {
  local where=$1 whose=$2 words=$3 filler=$4 folder=${file%/*} held rc=0
  held=$(in_daemon_ns ls -A "$folder")
  ctl -v "$host_vm" quarantine restore "$id" || rc=$?
  printf '$ zvamctl quarantine restore %s\n%s\n(exit %d)\n' "$id" "$ctl_out" "$rc"
  [ "$rc" = 1 ] || fail "a restore $where exited $rc: $ctl_out"
  grep -qxF "zvamctl: $id not restored: $words (No space left on device); nothing was written and the copy stays in quarantine" <<<"$ctl_out" ||
    fail "the restore $where was reported as: $ctl_out"
  logged "ERROR restore $file: $whose refused the write: No space left on device(28); nothing was written at the former path, the copy stays in quarantine" ||
    fail "the log does not say why the restore $where failed"
  in_daemon_ns test ! -e "$file" || fail "written at the former path"
  [ "$(in_daemon_ns ls -A "$folder")" = "$held" ] || fail "written beside the former path: $(in_daemon_ns ls -A "$folder")"
  [ "$(store_names | sort | tr '\n' ' ')" = "$id.inf $id.qtn " ] || fail "the store holds $(store_names)"
  ctl quarantine list || fail "quarantine list: $ctl_out"
  grep -qF "$id " <<<"$ctl_out" || fail "$id is no longer listed: $ctl_out"
  in_daemon_ns rm -f "$filler"
  ctl -v "$host_vm" quarantine restore "$id" || fail "the restore $where with room again: $ctl_out"
  [ "$(digest "$file")" = "$content" ] || fail "the restored file is not the file as it was"
}

in_daemon_ns sh -c "mkdir -p '$vm_dir' && mount -t tmpfs -o size=3m,mode=0700 zv-store '$vm_dir' && mkdir -m 0700 '$store'" ||
  fail "no tmpfs of 3 MB over the store"
cat >"$scratch/store.json" <<'JSON'
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 8388608,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
ctl config-global "$scratch/store.json" || fail "config-global: $ctl_out"
act_config 3

full_words="the quarantine store's file system is full; the file is kept as it was and nothing was stored"
# The copy's write (4 MiB: more than the store holds), then the encoding's (2 MiB: the
# copy fits, its backup beside it does not).
for row in "4194304 write of the copy" "2097152 the engine's write of the backup"; do
  size=${row%% *}
  point=${row#* }
  file=$user_dir/big-$size.bin
  act_user_run sh -c "{ printf 'head %s tail\n' $act_clean_mark; head -c $((size * 3 / 4)) /dev/urandom | base64 -w 0; } | head -c $size >'$file' && chmod 0640 '$file'" ||
    fail "the user cannot write $file"
  before=$(state "$file")
  rc=0
  ctl scan "$file" || rc=$?
  printf '$ zvamctl scan %s\n%s\n(exit %d)\n' "$file" "$ctl_out" "$rc"
  [ "$rc" = 1 ] || fail "zvamctl scan exited $rc, not 1 (detected): $ctl_out"
  [ "$ctl_out" = "$file: detected Clean_Mark, action quarantine failed (result -118: $full_words)" ] ||
    fail "the quarantine of $size bytes into a full store was reported as: $ctl_out"
  logged "[SCAN] quarantine failed - $point ../guests/$host_vm/quarantined/" ||
    fail "the log does not name the failed $point"
  [ "$(grep -F "[SCAN] quarantine failed - $point" "$log" | grep -cF "No space left on device(28)")" -ge 1 ] ||
    fail "the log does not give the reason of the failed $point"
  [ "$(state "$file")" = "$before" ] || fail "the file changed: $(state "$file"), was $before"
  [ -z "$(store_names)" ] || fail "the store holds $(store_names) after the failed $point"
  act_user_run rm -f "$file"
done

# A restore into a full file system: the file lived on a 1 MB tmpfs of the user's.
small=$user_dir/small
act_user_run mkdir "$small" || fail "the user cannot make $small"
in_daemon_ns mount -t tmpfs -o size=1m,mode=0755,uid=$act_uid,gid=$act_gid zv-small "$small" ||
  fail "no tmpfs over $small"
file=$small/note.txt
in_daemon_ns setpriv --reuid=$act_uid --regid=$act_gid --clear-groups -- \
  sh -c "{ printf 'head %s tail\n' $act_clean_mark; head -c 300000 /dev/urandom | base64; } >'$file' && chmod 0640 '$file'" ||
  fail "the user cannot write $file"
content=$(digest "$file")
rc=0
ctl_out=$(in_daemon_ns "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$file" 2>&1) || rc=$?
[ "$rc" = 1 ] || fail "zvamctl scan of $file exited $rc: $ctl_out"
id=$(sed -nE 's/.*action quarantine done, quarantine id ([^ ]+)$/\1/p' <<<"$ctl_out")
[ -n "$id" ] || fail "$file was not quarantined: $ctl_out"
in_daemon_ns test ! -e "$file" || fail "the quarantined file is still there"
in_daemon_ns setpriv --reuid=$act_uid --regid=$act_gid --clear-groups -- \
  sh -c "head -c 2097152 /dev/zero >'$small/filler' 2>/dev/null; true"
[ "$(in_daemon_ns ls -A "$small")" = filler ] || fail "$small holds $(in_daemon_ns ls -A "$small") beside the filler"
restore_when_full "into a full file system" "the former path's file system" \
  "the file system of the former path is full" "$small/filler"

# A restore while the store is full: the copy is decoded inside the store first.
file=$user_dir/letter.txt
act_user_run sh -c "{ printf 'head %s tail\n' $act_clean_mark; head -c 400000 /dev/urandom | base64; } >'$file' && chmod 0640 '$file'" ||
  fail "the user cannot write $file"
content=$(digest "$file")
rc=0
ctl scan "$file" || rc=$?
id=$(sed -nE 's/.*action quarantine done, quarantine id ([^ ]+)$/\1/p' <<<"$ctl_out")
[ -n "$id" ] || fail "$file was not quarantined: $ctl_out"
in_daemon_ns sh -c "head -c 4194304 /dev/zero >'$vm_dir/filler' 2>/dev/null; true"
restore_when_full "through a full store" \
  "the quarantine store's file system (the copy is decoded there first)" \
  "the quarantine store's file system is full: the copy is decoded there before it is put back" \
  "$vm_dir/filler"
real_stop
echo "PASS $case_name"
