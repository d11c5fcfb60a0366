#!/usr/bin/env bash
# The whole daemon with the real modules of this tree, for end-to-end cases of the
# scan and command roads. Sourced by the case files in tests/e2e/cases/ (one CTest
# test each, run with the environment of tests/e2e/CMakeLists.txt).
#
#   real_setup            scratch root with the build installed, the scan road's mapping
#                         (CORE: dispatcher, command handler; AM: scan control, metadata
#                         inventory, AM scan, on-demand scan, full scan), a key file, the
#                         ini file and the stand-in engine's pattern folder
#   real_start [ARGS]     zv_am -P 1 ARGS (monitor and worker), waits for the socket
#   real_am_on [JSON]     global configuration with feature AM on (JSON: extra members),
#                         waits until every AM module started
#   ctl ARGS              zvamctl on the channel's socket: output in $ctl_out, status back
#   real_scan_watched DIR OUT   zvamctl scan DIR with `watch --until-stopped` into OUT,
#                         waits (bounded) for the watcher to end
#   real_stop             zvamctl stop, waits for the monitor and the worker to end
#   test_file_text        the standard anti-malware test file's 68 bytes
#
# Every wait is bounded, in seconds that grow with the machine's load (zv_load_bound of
# zv_am_root.sh: on a busy machine a case takes longer rather than fail); `fail` names
# the case, prints the end of the daemon's log and exits 1; the scratch root is removed
# on exit. Set ZV_REAL_PATTERN_FILE to use another pattern file than
# etc/demo/virus_pattern.txt.
set -euo pipefail

real_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
real_top=$(cd "$real_here/../.." && pwd)
. "$real_here/zv_am_root.sh"

case_name=${case_name:-$(basename "${BASH_SOURCE[1]:-$0}" .sh)}
host_vm=0000-0000-0000
scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/zv_am_real.XXXXXX")")
log=$(zv_log_file "$scratch")
pidfile=$(zv_pid_file "$scratch")
work=$scratch/var/opt/zv_agent/am
zvamctl=$scratch/opt/zv_agent/zvamctl
monitor=""
monitor_start="" monitor_of_start="" # the start time of the monitor real_start saw, and its pid
real_bg=() # background helpers (watchers) ended at exit

real_cleanup() {
  local rc=$? pid report i limit group
  for pid in "${real_bg[@]}"; do
    # only one still a child of this shell: the pid of one it has waited for may be
    # another case's process by now
    [ "$(zv_proc_parent "$pid")" != "$$" ] || kill "$pid" 2>/dev/null || true
  done
  # the monitor real_start saw start, known by its start time too (pids are reused);
  # one a case named itself, as found now
  if [ -n "$monitor" ] && [ "$monitor" != "$monitor_of_start" ]; then
    monitor_start=$(zv_proc_start "$monitor")
  fi
  if [ -n "$monitor" ] && zv_same_process "$monitor" "$monitor_start"; then
    # a case that failed while it held the daemon's processes (SIGSTOP) lets them go
    # first, so that they take the TERM: the monitor leads a process group of its own
    # (setsid), the daemon's; any other group is left alone (other cases' processes)
    group=$(zv_proc_field "$monitor" 2)
    [ "$group" != "$monitor" ] || kill -CONT -- "-$group" 2>/dev/null || true
    kill -TERM "$monitor" 2>/dev/null || true
    limit=$(zv_load_bound 10)
    for ((i = 0; i < limit * 20; i++)); do zv_same_process "$monitor" "$monitor_start" || break; sleep 0.05; done
    ! zv_same_process "$monitor" "$monitor_start" || kill -KILL "$monitor" 2>/dev/null || true
  fi
  if [ $rc -ne 0 ] && [ -f "$log" ]; then
    echo "---- zv_am.log of $case_name (last lines)" >&2
    tail -n "${ZV_REAL_LOG_LINES:-80}" "$log" >&2
  fi
  for report in "$scratch"/tsan/report.*; do
    [ -f "$report" ] || continue
    echo "FAIL ($case_name): ThreadSanitizer report $(basename "$report"):" >&2
    head -n 120 "$report" >&2
    rc=1
  done
  rm -rf "$scratch"
  exit $rc
}
trap real_cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# ThreadSanitizer build: every program the case starts (the daemon, zvamctl) writes its
# reports into the scratch root, where the clean-up looks for them.
if [ -n "${ZV_TSAN_PRELOAD:-}" ]; then
  mkdir -p "$scratch/tsan"
  export LD_PRELOAD="$ZV_TSAN_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}" G_SLICE=always-malloc
  export TSAN_OPTIONS="suppressions=$ZV_TSAN_SUPPRESSIONS second_deadlock_stack=1 log_path=$scratch/tsan/report ${TSAN_OPTIONS:-}"
fi

# The private root needs mount namespaces; without them the case is skipped.
if ! "$zv_root_helper" "$scratch" /bin/true 2>/dev/null; then
  echo "private mount namespace not available: skipped"
  exit 77
fi

test_file_text() {
  local a='X5O!P%@AP[4\PZX54(P^)7CC)7}$' b='EICAR-STANDARD-' c='ANTIVIRUS-TEST-' d='FILE!$H+H*'
  printf '%s%s%s%s' "$a" "$b" "$c" "$d"
}

real_setup() {
  local build=${ZV_BUILD:?ZV_BUILD names the build folder}
  local pattern=${ZV_REAL_PATTERN_FILE:-$real_top/etc/demo/virus_pattern.txt}
  local version name
  zv_install_tree "$scratch" "$build" || fail "install of $build failed"
  zv_scan_mapping_xml "$scratch/mapping.xml"
  zv_complete_root "$scratch" "$scratch/mapping.xml" || fail "key file or mapping failed"
  rm -f "$scratch/mapping.xml"
  echo "main=debug_level=7" >"$work/zv_am.ini"
  mkdir -p "$scratch/var/opt/zv_agent/guests/$host_vm/am"
  version=$(sed -n 's/^version \([0-9][0-9]*\)$/\1/p' "$pattern" | sed -n 1p)
  [ -n "$version" ] || fail "$pattern has no version line"
  name=$(printf 'qrd$kfm.%03d' $(((version / 100) % 1000)))
  mkdir -p "$scratch/var/opt/zv_agent/patterns"
  cp "$pattern" "$scratch/var/opt/zv_agent/patterns/$name"
}

real_start() {
  local i rc=0 limit
  real_am_started="" # a new worker starts its modules anew
  zv_run "$scratch" -P 1 "$@" >"$scratch/start.out" 2>&1 || fail "zv_am did not start: $(cat "$scratch/start.out")"
  monitor=""
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 20; i++)); do
    [ -s "$pidfile" ] && monitor=$(tr -d '\n' <"$pidfile" 2>/dev/null) && [ -n "$monitor" ] && break
    sleep 0.05
  done
  [ -n "$monitor" ] || fail "no pid file within $limit s"
  monitor_start=$(zv_proc_start "$monitor") monitor_of_start=$monitor
  real_watchdog "$monitor"
  zv_wait_socket "$scratch" "$monitor" 30 || rc=$?
  [ $rc = 0 ] || fail "the channel's socket did not appear (status $rc)"
}

# real_watchdog PID   a case killed outright (CTest's time-out sends SIGKILL, so the EXIT
#   trap never runs) must not leave its daemon running: a detached watcher stops the
#   monitor PID and its workers and removes the scratch root once this shell is gone.
#   Both are known by pid and start time: once gone, their pids may be reused (by
#   another case's daemon, among others), and that process is left alone.
real_watchdog() {
  local target=$1 case_shell=$$ target_start shell_start
  target_start=$(zv_proc_start "$target")
  shell_start=$(zv_proc_start "$case_shell")
  (
    while zv_same_process "$case_shell" "$shell_start"; do sleep 2; done
    if zv_same_process "$target" "$target_start"; then
      kill -TERM "$target" 2>/dev/null || true
      local polls
      polls=$(zv_polls 10 0.1)
      for ((i = 0; i < polls; i++)); do zv_same_process "$target" "$target_start" || break; sleep 0.1; done
      if zv_same_process "$target" "$target_start"; then
        pkill -KILL -P "$target" 2>/dev/null || true
        kill -KILL "$target" 2>/dev/null || true
      fi
    fi
    rm -rf "$scratch"
  ) </dev/null >/dev/null 2>&1 &
  disown $! 2>/dev/null || true
}

ctl_out=""
ctl() {
  local rc=0 limit
  limit=$(zv_load_bound 60)
  ctl_out=$(timeout "$limit" "$zvamctl" -s "$(zv_socket_file "$scratch")" "$@" 2>&1) || rc=$?
  [ $rc != 124 ] || fail "zvamctl $* got no answer within $limit s"
  return $rc
}

# run WANTED-STATUS ARGS   zvamctl ARGS, shown with its output; its status must be WANTED
run() {
  local want=$1 rc=0
  shift
  ctl "$@" || rc=$?
  printf '$ zvamctl %s\n%s\n(exit %d)\n' "$*" "$ctl_out" "$rc"
  [ "$rc" = "$want" ] || fail "zvamctl $* exited $rc, not $want: $ctl_out"
}

real_scan_watched() {
  local dir=$1 out=$2 watcher
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  ctl scan "$dir" || fail "scan: $ctl_out"
  zv_wait_gone "$watcher" 60 || fail "the scan did not stop: $(cat "$out")"
}

# real_am_on [EXTRA_JSON_MEMBERS]   e.g. real_am_on '"ThreadPoolMode": 2,'
real_am_on() {
  local extra=${1:-} entry lib
  cat >"$scratch/global_config.json" <<JSON
{
  $extra
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
  ctl config-global "$scratch/global_config.json" || fail "config-global: $ctl_out"
  # Only the first call starts the modules (the log may have been rotated since).
  [ -z "${real_am_started:-}" ] || return 0
  real_am_started=1
  for entry in "${zv_am_modules[@]}"; do
    lib=${entry%%:*}
    zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30 ||
      fail "module $lib did not start"
  done
}

# real_vm_config_file [FIRST SECOND [OTHERS]]: writes $scratch/vm_config.json, a manual-scan
# configuration of /srv whose first and second actions are FIRST and SECOND and whose
# other actions are OTHERS (3 quarantine, 2 delete, 1 pass; default 3 2 3).
real_vm_config_file() {
  local first=${1:-3} second=${2:-2} other=${3:-3}
  cat >"$scratch/vm_config.json" <<JSON
{
  "AmConfigs": [
    { "Id": 1, "Name": "manual", "FileSelection": 1, "ScanDirListId": 1, "ActionMode": 2,
      "FirstAction": $first, "SecondAction": $second, "ActionOther": $other, "TypeAction0": $other,
      "TypeAction1": $other, "TypeAction2": $other, "TypeAction3": $other, "TypeAction4": $other,
      "TypeAction5": $other, "ActionGeneric": $other }
  ],
  "DirLists": [ { "Id": 1, "Name": "scanned", "Items": "/srv" } ],
  "Assignments": [ { "Kind": 1, "AntiMalwareId": 1 } ]
}
JSON
}

# real_detections N: N detections in the journal and the quarantine listing: N test files
# in $scratch/sample (set as sample), scanned to the scan's completed end.
real_detections() {
  local n=$1 watcher i
  sample=$scratch/sample
  mkdir -p "$sample"
  for ((i = 0; i < n; i++)); do test_file_text >"$sample/t$i.com"; done
  "$zvamctl" -s "$(zv_socket_file "$scratch")" watch --until-stopped >"$scratch/watch.out" 2>&1 &
  watcher=$!
  real_bg+=("$watcher")
  zv_wait_watcher "$log" "$watcher" || fail "watch did not start"
  ctl scan "$sample" || fail "scan: $ctl_out"
  zv_wait_gone "$watcher" 500 || fail "the scan did not stop: $(tail -n 3 "$scratch/watch.out")"
  grep -qF "stopped: completed, $n files, $n detections" "$scratch/watch.out" ||
    fail "no completed end: $(tail -n 3 "$scratch/watch.out")"
  ctl quarantine list || fail "quarantine list: $ctl_out"
}

real_stop() {
  local worker
  worker=$(zv_last_worker "$log")
  ctl stop || fail "zvamctl stop: $ctl_out"
  zv_wait_gone "$monitor" 30 || fail "the monitor still runs"
  [ -z "$worker" ] || zv_wait_gone "$worker" 10 || fail "the worker still runs"
  [ ! -e "$pidfile" ] || fail "pid file left behind"
  monitor=""
}

# real_refusals   for a case whose starts are meant to be refused: the daemons it starts
#   carry its mark (ZV_CASE_RUN), so that refused_fail MESSAGE ends one a refused start left
#   running (by its pid) before the case fails.
real_refusals() {
  export ZV_CASE_RUN=$scratch
}
refused_fail() {
  local pid _
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(zv_leftover_daemons ZV_CASE_RUN "$scratch")
  fail "$@"
}
