#!/usr/bin/env bash
# timeout: 240
# The whole daemon: a refused command changes nothing and says why in words.
# - `zvamctl scan DIR` while a scan of the VM runs is refused (exit 2, "already queued or
#   running") and leaves the stored folder list and the daemon's as they were: it once
#   stored DIR all the same, and the next manual scan covered DIR (answered "rc=-16").
# - `zvamctl cancel` with no scan says "no scan to cancel" (once "rc=-2").
# - A VM configuration whose assignment names an AM configuration or a schedule the
#   document lacks is refused with which one, and the stored one stays (once "rc=-1").
# Every file of big/ holds a marker whose detection takes a while, so its scan runs long
# enough for the second command.
. "$(dirname "$0")/../zv_am_real.sh"
. "$(dirname "$0")/../zv_cmd_road.sh"

slow_pattern "$scratch/slow_pattern.txt"
ZV_REAL_PATTERN_FILE=$scratch/slow_pattern.txt real_setup
real_start
real_am_on
store=$work/ipc/config.store
big=$scratch/big
gs2=$scratch/gs2
slow_sample "$big" 40
mkdir -p "$gs2"
test_file_text >"$gs2/t.com"

ctl scan "$big" || fail "scan big: $ctl_out"
seen=""
polls=$(zv_polls 60 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status: $ctl_out"
  if grep -qF "anti-malware scan: running (manual)" <<<"$ctl_out"; then
    seen=yes
    break
  fi
  sleep 0.1
done
[ -n "$seen" ] || fail "the scan of big/ was never seen running: $ctl_out"

rc=0
ctl scan "$gs2" || rc=$?
echo "\$ zvamctl scan $gs2 (while big/ is scanned)"; echo "$ctl_out"
[ $rc = 2 ] || fail "the scan of gs2/ exited $rc: $ctl_out"
grep -qxF "zvamctl: scan refused: an anti-malware scan of this VM is already queued or running; nothing was changed" \
  <<<"$ctl_out" || fail "the refusal said: $ctl_out"
grep -qF "\"Items\":\"$big\"" "$store" || fail "big/ is no longer the stored folder: $(cat "$store")"
! grep -qF "$gs2" "$store" || fail "the refused scan's folder was stored: $(cat "$store")"

ctl cancel || fail "cancel of the running scan: $ctl_out"
wait_scan_end 60
polls=$(zv_polls 30 0.1)
for ((i = 0; i < polls; i++)); do
  ctl status || fail "status: $ctl_out"
  grep -qF "anti-malware scan: none" <<<"$ctl_out" && break
  sleep 0.1
done
rc=0
ctl cancel || rc=$?
echo "\$ zvamctl cancel (no scan)"; echo "$ctl_out"
[ $rc = 1 ] || fail "cancel without a scan exited $rc: $ctl_out"
grep -qF "zvamctl: am_scan_cancel refused: no scan to cancel" <<<"$ctl_out" ||
  fail "cancel without a scan said: $ctl_out"
! grep -qF "rc=" <<<"$ctl_out" || fail "a bare code: $ctl_out"

# The daemon too scans big/ as its manual scan, not gs2/ (left untouched).
rm -f "$big"/*
echo plain >"$big/a.txt"
ends=$(journal_texts | grep -cE '^900[2368]\|' || true)
ctl call am_scan_enqueue_manual || fail "am_scan_enqueue_manual: $ctl_out"
# (the journal as the wait saw it decides: a later one may have moved on)
another_end() { ends_seen=$(journal_texts | grep -E '^900[2368]\|' || true); [ "$(grep -c . <<<"$ends_seen")" -gt "$ends" ]; }
zv_until 120 0.2 another_end || fail "the next manual scan did not end: $(tail -n 3 <<<"$ends_seen" | tr '\n' ' ')"
tail -n 1 <<<"$ends_seen" | grep -E '^9002\|1\|([^|]*\|){3}1\|0' >/dev/null ||
  fail "the next manual scan was not big/'s one file: $(tail -n 3 <<<"$ends_seen" | tr '\n' ' ')"
[ -e "$gs2/t.com" ] || fail "the next manual scan covered gs2/"

# Assignments that name what the document lacks: refused with which one, nothing stored.
before=$(cat "$store")
bad_vm_config() { # ASSIGNMENTS
  cat >"$scratch/bad_vm.json" <<JSON
{
  "AmConfigs": [ { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1 } ],
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "$gs2" } ],
  "Assignments": [ $1 ]
}
JSON
}
for bad in \
  '{ "Kind": 1, "AntiMalwareId": 7 }|assignment 1 of Assignments names AM configuration 7 (AntiMalwareId), and AmConfigs has no configuration of that Id' \
  '{ "Kind": 1, "AntiMalwareId": 1 }, { "Kind": 0, "AntiMalwareId": 1, "ScheduleId": 9 }|assignment 2 of Assignments (real-time) names schedule 9 (ScheduleId), and Schedules has no schedule of that Id'; do
  bad_vm_config "${bad%%|*}"
  rc=0
  ctl config-vm "$host_vm" "$scratch/bad_vm.json" || rc=$?
  echo "\$ zvamctl config-vm $host_vm (${bad%%|*})"; echo "$ctl_out"
  [ $rc = 1 ] || fail "config-vm with ${bad%%|*} exited $rc: $ctl_out"
  grep -qxF "zvamctl: am_set_vm_config refused: ${bad#*|}" <<<"$ctl_out" ||
    fail "config-vm with ${bad%%|*} said: $ctl_out"
  [ "$(cat "$store")" = "$before" ] || fail "the refused configuration changed the store: $(cat "$store")"
done
real_stop
echo "PASS $case_name"
