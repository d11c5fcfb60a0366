#!/usr/bin/env bash
# timeout: 240
# The whole daemon: the owner of a detected 24 MiB log appends a line after the daemon
# copied it and before the copy's act on the file, each scanned with `zvamctl scan FILE`
# (the synchronous scan). The quarantine is timed by its pending record appearing in the
# store, the clean by its temporary file appearing beside the file. Neither act may
# lose the line: each fails with its own result (-117, with words on zvamctl's line and
# in the log), the file keeps every byte it had and the line, the store keeps no backup
# of the refused quarantine and no temporary file is left; the quarantine that follows
# the refused clean (the second action) reads the file no further than it was when the
# scan opened it, so it is refused too and the file keeps the line. Left alone, the same
# quarantine goes through.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_am_act.sh"

act_setup
cat >"$scratch/global_big.json" <<JSON
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 512,
  "MaxQuarantinedFileSizeB": 67108864,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
ctl config-global "$scratch/global_big.json" || fail "config-global: $ctl_out"

# make_log PATH MARK   a 24 MiB log of the user's with the detection on its first line
make_log() {
  act_user_run sh -c "{ printf 'start %s\n' $2; head -c 25165824 /dev/urandom | base64; } >'$1'" ||
    fail "the user cannot write $1"
}

# wait_then_append GLOB FILE PID   appends a line as the user once GLOB names a file
#   (bounded); fails at once when the scan of process PID has ended without it. The
#   worker is held (SIGSTOP) from the moment the name is seen until the line is written:
#   on a busy machine starting the user's shell can take longer than the act the line
#   must come before. The look runs every few milliseconds without a process of its own
#   (read's time-out on a pipe that never gets data), so the hold comes long before the
#   act, which copies megabytes first.
wait_then_append() {
  local i limit worker nap rc=0
  limit=$(zv_load_bound 60)
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  exec {nap}<> <(:)
  for ((i = 0; i < limit * 200; i++)); do
    if compgen -G "$1" >/dev/null; then
      kill -STOP "$worker"
      act_user_run sh -c "printf 'a line after the copy\n' >>'$2'" || rc=$?
      kill -CONT "$worker"
      exec {nap}<&-
      [ "$rc" = 0 ] || fail "the user cannot append"
      return 0
    fi
    kill -0 "$3" 2>/dev/null || fail "$1 never appeared before the scan ended: $(cat "$scratch/scan.out")"
    read -r -t 0.005 -u "$nap" || true
  done
  fail "$1 never appeared"
}

# The quarantine: the line is appended once the pending record is in the store.
act_config 3
file=$user_dir/app.log
make_log "$file" $act_clean_mark
before=$(sha256sum <"$file")
timeout "$(zv_load_bound 120)" "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$file" >"$scratch/scan.out" 2>&1 &
scanner=$!
real_bg+=("$scanner")
wait_then_append "$qtn_dir/*.inf" "$file" "$scanner"
rc=0
wait "$scanner" || rc=$?
out=$(cat "$scratch/scan.out")
[ "$rc" = 1 ] || fail "zvamctl scan exited $rc, not 1 (detected): $out"
grep -qF "$file: detected Clean_Mark, action quarantine failed (result -117: the file was written meanwhile, it is kept)" <<<"$out" ||
  fail "the refused quarantine was reported as: $out"
grep -qF "quarantine id" <<<"$out" && fail "a quarantine id for a refused quarantine: $out"
[ "$(tail -n 1 "$file")" = "a line after the copy" ] || fail "the appended line was lost"
[ "$(head -n -1 "$file" | sha256sum)" = "$before" ] || fail "the file's content changed"
act_store_empty
zv_wait_for "$log" "[SCAN] $file quarantine refused: the file was written after it was copied, it is kept" 10 ||
  fail "no refusal in the log"
zv_wait_for "$log" "quarantine_file() - the file was written after it was copied, backup" 10 ||
  fail "no dropped backup in the log"

# The clean: the line is appended once the cleaned content is being written beside it.
act_config 4
file=$user_dir/other.log
make_log "$file" $act_clean_mark
before=$(sha256sum <"$file")
timeout "$(zv_load_bound 120)" "$zvamctl" -s "$(zv_socket_file "$scratch")" scan "$file" >"$scratch/scan.out" 2>&1 &
scanner=$!
real_bg+=("$scanner")
wait_then_append "$user_dir/.other.log.zvclean-*" "$file" "$scanner"
rc=0
wait "$scanner" || rc=$?
out=$(cat "$scratch/scan.out")
[ "$rc" = 1 ] || fail "zvamctl scan exited $rc, not 1 (detected): $out"
zv_wait_for "$log" "replace($file) refused: the file was written after it was copied" 10 ||
  fail "no refusal of the clean in the log"
zv_wait_for "$log" "KXCleanVirus():$file ret=-117" 10 || fail "no clean result in the log"
[ -z "$(ls -A "$user_dir" | grep -F zvclean || true)" ] || fail "a temporary file was left beside the file"
[ -z "$(ls -A "$work/telvex/tmp")" ] || fail "a clean copy was left: $(ls -A "$work/telvex/tmp")"
# The refused clean is followed by the second action, quarantine, whose copy reads the
# file no further than it was when the scan opened it: the line came later, so the
# quarantine is refused as well (the file was written meanwhile) and the file keeps it.
[ "$out" = "$file: detected Clean_Mark, action clean failed (result -117: the file was written meanwhile, it is kept)" ] ||
  fail "the refused clean was reported as: $out"
zv_wait_for "$log" "[SCAN] $file quarantine refused: the file was written meanwhile, it is kept" 10 ||
  fail "no refused quarantine in the log"
[ "$(tail -n 1 "$file")" = "a line after the copy" ] || fail "the appended line was lost to the clean"
[ "$(head -n -1 "$file" | sha256sum)" = "$before" ] || fail "the file's content changed"
act_store_empty

# Left alone, the same quarantine goes through.
act_config 3
ctl scan "$file" && fail "a detected file exits 0: $ctl_out"
grep -qE "$file: detected Clean_Mark, action quarantine done, quarantine id " <<<"$ctl_out" ||
  fail "the file left alone was not quarantined: $ctl_out"
[ ! -e "$file" ] || fail "the quarantined file is still there"
real_stop
echo "PASS $case_name"
