#!/usr/bin/env bash
# Shared steps of the cases where the owner of a detected file changes its name while the
# daemon scans it (the stand-in engine holds every hit of ZV_SLOW_MARK for 6 s), and of
# the clean action end to end. Sourced by a case file before zv_am_real.sh's real_setup.
#
#   act_user_run CMD...     CMD as the user uid 4242 (setpriv), its status back
#   act_setup               pattern file with the slow row and a cleanable row, daemon up,
#                           feature AM on ($qtn_dir: the host's quarantine folder, which the
#                           daemon makes on its first quarantine); the user's folder
#                           $user_dir (under $scratch/home/user) and root's folder $root_dir
#   act_config ACTION       VM configuration: manual scan of $scratch/home with the agent's
#                           first ACTION (1 pass, 2 delete, 3 quarantine, 4 clean), second pass
#   act_wait_open PATH      waits (bounded) until the daemon's worker holds PATH open
#   act_sync_start ACTION PATH   am_scan_sync_manual of PATH in the background
#   act_sync_reply          waits for it; the reply text in $reply
#   act_entry PATH          the reply's event object of PATH
#   act_store_empty         fails when the host's quarantine folder holds a backup or record
act_uid=4242
act_gid=4243
act_slow_mark=ZV_SLOW_MARK
act_clean_mark=ZV_CLEAN_MARK

act_user_run() {
  setpriv --reuid=$act_uid --regid=$act_gid --clear-groups -- "$@"
}

act_setup() {
  command -v setpriv >/dev/null 2>&1 || { echo "setpriv not available: skipped"; exit 77; }
  [ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
  ZV_REAL_PATTERN_FILE=$scratch/act_pattern.txt
  cat >"$ZV_REAL_PATTERN_FILE" <<PATTERN
BRENIC-PATTERN 1
version 1234567
sig text:$act_slow_mark Slow_Mark 0 Virus 3 2 delay=6000
sig text:$act_clean_mark Clean_Mark 0 Virus 3 2
PATTERN
  export ZV_REAL_PATTERN_FILE
  real_setup
  qtn_dir=$scratch/var/opt/zv_agent/guests/$host_vm/quarantined # made by the daemon
  chmod 0755 "$scratch" "$scratch/var" "$scratch/var/opt" "$scratch/var/opt/zv_agent"
  mkdir -p "$scratch/home/user/d" "$scratch/root_folder"
  chmod 0755 "$scratch/home"
  chown -R $act_uid:$act_gid "$scratch/home/user"
  chmod 0700 "$scratch/root_folder"
  user_dir=$scratch/home/user/d
  root_dir=$scratch/root_folder
  real_start
  real_am_on
}

act_config() {
  cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1,
      "ActionMode": 2, "FirstAction": $1, "SecondAction": 1,
      "ActionOther": $1, "TypeAction0": $1, "TypeAction1": $1, "TypeAction2": $1,
      "TypeAction3": $1, "TypeAction4": $1, "TypeAction5": $1, "ActionGeneric": $1 }
  ],
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$scratch/home" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
  ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
}

act_wait_open() {
  local path=$1 worker i
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker in the log"
  # One find per look: the worker holds hundreds of descriptors, a readlink each would
  # take longer than the engine holds the file on a loaded machine.
  local polls
  polls=$(zv_polls 30 0.05)
  for ((i = 0; i < polls; i++)); do
    [ -n "$(find /proc/"$worker"/fd -lname "$path" -print -quit 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  fail "the daemon never opened $path"
}

act_sync_pid=""
act_sync_start() {
  local action=$1 path=$2
  "$zvamctl" -s "$(zv_socket_file "$scratch")" -v "$host_vm" call am_scan_sync_manual \
    "{\"request\": {\"batchID\": \"b-1\", \"traceID\": \"t-1\", \"action\": $action, \"fileLists\": [\"$path\"]}}" \
    >"$scratch/sync.out" 2>&1 &
  act_sync_pid=$!
  real_bg+=("$act_sync_pid")
}

reply=""
act_sync_reply() {
  zv_wait_gone "$act_sync_pid" 60 || fail "the synchronous scan did not answer"
  wait "$act_sync_pid" || fail "am_scan_sync_manual: $(cat "$scratch/sync.out")"
  reply=$({ grep -oE '"reply":[[:space:]]*".*"' "$scratch/sync.out" || true; } |
          sed -E 's/^"reply":[[:space:]]*"//; s/"$//; s/\\"/"/g')
  [ -n "$reply" ] || fail "no reply: $(cat "$scratch/sync.out")"
}

act_entry() {
  local quoted
  quoted=$(sed 's/[.[\*^$]/\\&/g' <<<"$1")
  grep -oE "\"path\":\"$quoted\",\"virusName\":\"[^\"]*\",\"virusMajorType\":-?[0-9]+,\"action\":-?[0-9]+,\"quarantineID\":\"[^\"]*\",\"errorCode\":-?[0-9]+" <<<"$reply" || true
}

act_store_empty() {
  local left
  left=$(cd "$qtn_dir" && ls -A -- 2>/dev/null | grep -E '\.(qtn|inf)$' || true)
  [ -z "$left" ] || fail "the store keeps a backup no detection accounts for: $left"
}
