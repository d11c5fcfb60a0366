#!/usr/bin/env bash
# A zvamctl that plays a daemon serving every command of the scan demonstration, for the
# test of scripts/demo.sh's own steps 5 to 8 (ZV_DEMO_ZVAMCTL). It works on the files of
# the scratch root beside the socket: the "scan" moves the test file into the working
# folder, the restore moves it back, the stop sends SIGTERM to the monitor of the pid
# file; the configuration writes the start lines of feature AM's modules to the log.
set -euo pipefail
sock="" vm=0000-0000-0000
while [ $# -gt 0 ]; do
  case $1 in
  -s) sock=$2; shift 2 ;;
  -v) vm=$2; shift 2 ;;
  *) break ;;
  esac
done
am=$(dirname "$(dirname "$sock")")
case "$1" in
config-global)
  for lib in libkesp_scanctrl.so libkesp_metainv.so libkesp_amscan.so libkesp_zva_rtscan.so \
      libkesp_full_scan.so; do
    echo "[MODULE] Start module /opt/zv_agent/lib/$lib successfully (fake)" >>"$am/zv_am.log"
  done
  echo "global configuration taken"
  ;;
scan)
  mv "$2/test-file.com" "$am/fake.q1"
  echo "$2/test-file.com" >"$am/fake.q1.path"
  echo "manual scan of $2 queued"
  ;;
watch)
  echo "[ZVAM] watcher (pid $$) subscribed (fake)" >>"$am/zv_am.log"
  for ((i = 0; i < 1200; i++)); do
    [ -f "$am/fake.q1.path" ] && break
    sleep 0.05
  done
  echo "scan (manual) started [vm $vm]"
  echo "detection: Eicar_test_file in $(cat "$am/fake.q1.path"), action quarantine, quarantine id q1 [vm $vm]"
  echo "scan (manual) stopped: completed, 4 files, 1 detections, 0 s running [vm $vm]"
  ;;
quarantine)
  if [ "$2" = list ]; then
    echo "q1  vm=$vm  $(cat "$am/fake.q1.path")  Eicar_test_file"
  else
    mv "$am/fake.q1" "$(cat "$am/fake.q1.path")"
    # FAKE_BAD_RESTORE=1: the restored file comes back changed.
    [ -z "${FAKE_BAD_RESTORE:-}" ] || echo changed >>"$(cat "$am/fake.q1.path")"
    echo "$3 restored"
  fi
  ;;
stop)
  kill -TERM "$(cat "$am/zv_am.pid")"
  echo "the daemon is stopping"
  ;;
*)
  echo "fake zvamctl: $*" >&2
  exit 2
  ;;
esac
