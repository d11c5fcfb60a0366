#!/usr/bin/env bash
# demo.sh BUILD_DIR: the scan demonstration on a scratch root, step by step.
#
#   1. installs the build with `cmake --install` into a scratch root;
#   2. inside the private mount namespace (tests/helpers/zv_private_root.sh: tmpfs over
#      /opt, /var/opt and /run, the scratch folders bound onto /opt/zv_agent and
#      /var/opt/zv_agent) makes a key file for this run and the encrypted feature mapping
#      (CORE: event dispatcher, command handler; AM: scan control, metadata inventory, AM
#      scan, on-demand scan, full scan) with the installed zv_feature_crypt, writes the
#      ini file and the stand-in scan engine's pattern folder;
#   3. starts zv_am with its monitor (-P 1) and waits (bounded) for the channel's socket;
#   4. writes a sample folder: clean files and the standard anti-malware test file,
#      assembled here at run time, with a known owner;
#   5. with zvamctl: the global configuration (feature AM on), a manual scan of the
#      folder for the host that quarantines, watched until the scan stops;
#   6. prints the detection, the scan's end and the quarantine listing, and shows that
#      the file left the folder;
#   7. restores the file and shows it back with the same content, owner and group;
#   8. stops the daemon with `zvamctl stop` and checks that the monitor ended and that
#      the pid file is gone.
#
# A daemon of an earlier run that still runs (a run killed before its clean-up: its
# environment holds ZV_DEMO_RUN=its scratch root under the same TMPDIR) stops the run at
# once with its pid named. A command the daemon does not serve yet is said in plain words; the steps that need it
# are left out and the summary names them (ZV_DEMO_REQUIRE_SCAN=1 makes that a failure).
# On a failure the script names the step, shows the end of the daemon's log and exits
# non-zero. The scratch folders are removed on every exit; nothing is written to this
# machine's own folders.
#
# Environment: ZV_DEMO_SOCKET_SECONDS (wait for the socket, default 20),
# ZV_DEMO_SCAN_SECONDS (wait for the scan's end, default 60), ZV_DEMO_COMMAND_SECONDS
# (wait for one zvamctl answer, default 30), ZV_DEMO_REQUIRE_SCAN,
# ZV_DEMO_PATTERN_FILE (default etc/demo/virus_pattern.txt), ZV_DEMO_CORE_MODULES (the
# CORE entries of the mapping, "lib.so:0xID[:args]" separated by blanks; for tests),
# ZV_DEMO_ZVAMCTL (another zvamctl program; for the tests of the script's own steps).
# The waits' bounds (and the seconds the messages name) are those of a quiet machine:
# each grows with the machine's load when it begins (zv_load_bound).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/e2e/zv_am_root.sh"

host_vm=0000-0000-0000 # the host as a VM
socket_seconds=${ZV_DEMO_SOCKET_SECONDS:-20}
scan_seconds=${ZV_DEMO_SCAN_SECONDS:-60}
command_seconds=${ZV_DEMO_COMMAND_SECONDS:-30}
require_scan=${ZV_DEMO_REQUIRE_SCAN:-0}
pattern_source=${ZV_DEMO_PATTERN_FILE:-$top/etc/demo/virus_pattern.txt}
if [ -n "${ZV_DEMO_CORE_MODULES:-}" ]; then
  read -r -a zv_core_modules <<<"$ZV_DEMO_CORE_MODULES"
fi
mark=ZV_DEMO_RUN # in the environment of the daemons this script starts

step="checks"
scratch=""
monitor=""
watcher=""
left_out=() # what the daemon does not serve yet
shown=()    # what was shown

say() { printf '   %s\n' "$*"; }

begin() {
  step=$1
  printf '\n== step %s\n' "$1"
}

log_tail() {
  local log
  [ -n "$scratch" ] || return 0
  log=$(zv_log_file "$scratch")
  if [ -s "$log" ]; then
    echo "---- last lines of the daemon's log ($log):" >&2
    tail -n "${ZV_DEMO_LOG_LINES:-30}" "$log" >&2
    echo "----" >&2
  fi
}

fail() {
  printf '\nFAILED at step %s: %s\n' "$step" "$*" >&2
  log_tail
  exit 1
}

# Ends what this run started (the watcher, the daemon if it still runs) and removes the
# scratch root, whatever the exit.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  if [ -n "$monitor" ] && kill -0 "$monitor" 2>/dev/null; then
    echo "   (clean-up: stopping the daemon left running, pid $monitor)" >&2
    kill -TERM "$monitor" 2>/dev/null || true
    zv_wait_gone "$monitor" 10 2>/dev/null || kill -KILL "$monitor" 2>/dev/null || true
    zv_wait_gone "$monitor" 5 2>/dev/null || true
  fi
  if [ -n "$scratch" ]; then
    rm -rf "$scratch"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT
trap 'echo "terminated" >&2; exit 143' TERM

# ctl ARGS...   runs the installed zvamctl on this run's socket; its output is in
# $ctl_out (stdout and stderr), its exit status returned.
ctl_out=""
ctl() {
  local rc=0
  ctl_out=$(timeout "$(zv_load_bound "$command_seconds")" "${ZV_DEMO_ZVAMCTL:-$scratch/opt/zv_agent/zvamctl}" \
    -s "$(zv_socket_file "$scratch")" "$@" 2>&1) || rc=$?
  if [ $rc = 124 ]; then
    fail "zvamctl $* got no answer within ${command_seconds} s"
  fi
  return $rc
}

# not_served NAME...   the first NAME whose command the daemon logged it does not serve.
not_served() {
  local name log
  log=$(zv_log_file "$scratch")
  sleep 0.3 # the log is written by a thread of its own
  for ((i = 0; i < 20; i++)); do
    for name in "$@"; do
      if grep -qF "cmd_handler - $name() is not served by this build" "$log" 2>/dev/null; then
        echo "$name"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# ctl_step NAMES COMMAND ARGS...   runs zvamctl; 0 when done, 10 when the daemon does not
# serve a command it needs yet (said here), a failure of the step otherwise. NAMES are
# the daemon's commands that zvamctl sends, separated by blanks.
ctl_step() {
  local names=$1 rc=0 name
  shift
  ctl "$@" || rc=$?
  if [ $rc = 0 ]; then
    [ -z "$ctl_out" ] || printf '%s\n' "$ctl_out" | sed 's/^/   | /'
    return 0
  fi
  # shellcheck disable=SC2086
  if [ $rc = 1 ] && name=$(not_served $names); then
    say "NOT AVAILABLE YET: the daemon does not serve the command \"$name\" in this build"
    say "(zvamctl said: $ctl_out)"
    left_out+=("$name (zvamctl $*)")
    return 10
  fi
  fail "zvamctl $* ended with status $rc: $ctl_out"
}

# ---------------------------------------------------------------- steps 1 to 4

step_install() {
  begin "1: install the build into a scratch root"
  local build=$1 found tmp
  tmp=$(realpath "${TMPDIR:-/tmp}") || fail "no temporary folder ${TMPDIR:-/tmp}"
  found=$(zv_leftover_daemons "$mark" "$tmp/zv_am_demo.")
  if [ -n "$found" ]; then
    fail "a daemon from an earlier demonstration still runs (pid and scratch root: $(echo "$found" | tr '\n' ' ')); stop it with kill -TERM PID and run again"
  fi
  [ -d "$build" ] || fail "no build folder $build"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zv_am_demo.XXXXXX") || fail "cannot make a scratch folder"
  scratch=$(realpath "$scratch") # zvamctl names scanned files by their real paths
  say "scratch root: $scratch"
  say "cmake --install $build --prefix $scratch/opt/zv_agent"
  zv_install_tree "$scratch" "$build" ||
    fail "the install of the build failed (see above); is $build a finished build folder?"
  say "installed: $(ls "$scratch/opt/zv_agent" | tr '\n' ' ')"
  say "libraries and modules in lib/: $(ls "$scratch/opt/zv_agent/lib" | wc -l)"
}

step_complete_root() {
  begin "2: complete /opt/zv_agent and /var/opt/zv_agent/am inside the private mount namespace"
  local work=$scratch/var/opt/zv_agent/am patterns=$scratch/var/opt/zv_agent/patterns
  local mapping=$scratch/mapping.xml version name
  "$zv_root_helper" "$scratch" /bin/true 2>"$scratch/ns.err" ||
    fail "the private mount namespace is not available: $(cat "$scratch/ns.err")"
  zv_scan_mapping_xml "$mapping"
  say "feature CORE: ${zv_core_modules[*]}"
  say "feature AM:   ${zv_am_modules[*]}"
  zv_complete_root "$scratch" "$mapping" || fail "making the key file or the encrypted mapping failed"
  rm -f "$mapping"
  say "made a key file for this run (/opt/zv_agent/zv_am.key) and encrypted the mapping with it"
  say "into /var/opt/zv_agent/am/feature_set_mapping.cfg (zv_feature_crypt)"
  echo "main=debug_level=7" >"$work/zv_am.ini" || fail "cannot write the ini file"
  # The host's folder under the data folder's guests: the agent makes it on a real
  # machine; the scan task makes its quarantine folder inside it (one level only).
  mkdir -p "$scratch/var/opt/zv_agent/guests/$host_vm/am" || fail "cannot make the host's guests folder"
  say "the host's folder /var/opt/zv_agent/guests/$host_vm (its quarantine folder goes in it)"
  say "ini file /var/opt/zv_agent/am/zv_am.ini: main=debug_level=7 (informational lines too)"

  [ -f "$pattern_source" ] ||
    fail "the stand-in scan engine's pattern file $pattern_source is missing"
  head -n 1 "$pattern_source" | grep -x 'BRENIC-PATTERN 1' >/dev/null ||
    fail "$pattern_source is not a pattern file of the stand-in scan engine"
  version=$(sed -n 's/^version \([0-9][0-9]*\)$/\1/p' "$pattern_source" | head -n 1)
  [ -n "$version" ] || fail "$pattern_source has no version line"
  name=$(printf 'qrd$kfm.%03d' $(((version / 100) % 1000)))
  mkdir -p "$patterns" && cp "$pattern_source" "$patterns/$name" ||
    fail "cannot write the pattern folder"
  [ -s "$patterns/$name" ] || fail "the pattern folder /var/opt/zv_agent/patterns is missing"
  say "pattern folder of the stand-in scan engine: /var/opt/zv_agent/patterns/$name (version $version)"
}

step_start() {
  begin "3: start zv_am with its monitor (zv_am -P 1) and wait for the channel's socket"
  local log pidfile rc=0 i
  log=$(zv_log_file "$scratch")
  pidfile=$(zv_pid_file "$scratch")
  ZV_DEMO_RUN=$scratch zv_run "$scratch" -P 1 >"$scratch/start.out" 2>&1 || rc=$?
  [ $rc = 0 ] || fail "zv_am did not start (status $rc): $(tail -n 5 "$scratch/start.out")"
  local pid_seconds
  pid_seconds=$(zv_load_bound 10)
  for ((i = 0; i < pid_seconds * 20; i++)); do
    [ -s "$pidfile" ] && monitor=$(tr -d '\n' <"$pidfile" 2>/dev/null) && [ -n "$monitor" ] && break
    # A monitor that ends at once may take its pid file with it before it is read.
    grep -qE 'Monitor process [0-9]+\([0-9A-F]+\) end\.' "$log" 2>/dev/null &&
      fail "the daemon ended early, before its channel's socket appeared"
    sleep 0.05
  done
  [ -n "$monitor" ] || fail "zv_am wrote no pid file within 10 s"
  say "the monitor runs as pid $monitor (pid file /var/opt/zv_agent/am/zv_am.pid)"
  rc=0
  zv_wait_socket "$scratch" "$monitor" "$socket_seconds" 2>"$scratch/wait.err" || rc=$?
  if [ $rc = 2 ]; then
    fail "the daemon ended early, before its channel's socket appeared"
  elif [ $rc != 0 ]; then
    fail "the channel's socket /var/opt/zv_agent/am/ipc/zvam.sock did not appear within ${socket_seconds} s"
  fi
  say "the channel's socket is there: /var/opt/zv_agent/am/ipc/zvam.sock"
  local started
  started=$(sed -n 's/.*\[MODULE\] Start module \/opt\/zv_agent\/lib\/\(.*\) successfully.*/\1/p' "$log" |
            tr '\n' ' ')
  say "modules started (feature CORE): ${started:-none}"
  grep -qF "Change KESP state ready done" "$log" && say "the daemon is ready"
  if [ -L "$scratch/var/opt/zv_agent/am/$(ls "$scratch/var/opt/zv_agent/patterns" | head -n 1)" ]; then
    say "the command handler linked the pattern files into the working folder"
  else
    say "note: the command handler did not link the pattern files into the working folder"
    say "      (this build does not do that yet), so scan control would find no pattern"
  fi
  shown+=("start with the monitor and the channel's socket")
}

# Pieces of the standard anti-malware test file, joined only at run time.
test_file_text() {
  local a='X5O!P%@AP[4\PZX54(P^)7CC)7}$' b='EICAR-STANDARD-' c='ANTIVIRUS-TEST-' d='FILE!$H+H*'
  printf '%s%s%s%s' "$a" "$b" "$c" "$d"
}

sample=""
test_file=""
test_sum=""
test_owner=""
step_sample() {
  begin "4: write a sample folder with clean files and the standard anti-malware test file"
  sample=$scratch/sample
  test_file=$sample/test-file.com
  mkdir -p "$sample/docs" || fail "cannot make $sample"
  printf 'A plain text file.\n' >"$sample/readme.txt"
  printf '# Notes\nNothing to find here.\n' >"$sample/docs/notes.md"
  head -c 8192 /dev/zero | tr '\0' 'z' >"$sample/docs/data.bin"
  test_file_text >"$test_file" || fail "cannot write the test file"
  [ "$(wc -c <"$test_file")" = 68 ] || fail "the test file is not 68 bytes long"
  if [ "$(id -u)" = 0 ]; then
    chown -R 4242:4243 "$sample" || fail "chown of the sample folder failed"
  fi
  test_owner=$(stat -c '%u:%g' "$test_file")
  test_sum=$(sha256sum "$test_file" | cut -d' ' -f1)
  say "folder $sample, owner:group $test_owner:"
  (cd "$sample" && find . -type f | sort | sed 's/^/     /')
  say "test-file.com holds the 68-byte standard test string (sha256 ${test_sum:0:16}...)"
  shown+=("sample folder with the test file")
}

# ---------------------------------------------------------------- steps 5 to 7

# 0 when the scan ran, 10 when a command it needs is not served yet.
step_scan() {
  begin "5: send the global configuration (feature AM on) and a manual scan of the folder"
  local config=$scratch/global_config.json rc=0 i
  cat >"$config" <<'JSON'
{
  "QuilmEnable": false,
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
  say "zvamctl config-global: QuilmEnable off, feature AM on"
  ctl_step am_set_global_config config-global "$config" || return $?
  local log entry lib
  log=$(zv_log_file "$scratch")
  for entry in "${zv_am_modules[@]}"; do
    lib=${entry%%:*}
    zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" \
      20 2>"$scratch/wait.err" || fail "the module $lib of feature AM did not start: $(cat "$scratch/wait.err")"
  done
  say "feature AM is on: its modules started (${zv_am_modules[*]%%:*})"
  say "watching the daemon's events (zvamctl watch --until-stopped)"
  "${ZV_DEMO_ZVAMCTL:-$scratch/opt/zv_agent/zvamctl}" -s "$(zv_socket_file "$scratch")" \
    watch --until-stopped \
    >"$scratch/watch.out" 2>&1 &
  watcher=$!
  # The scan starts once the daemon took the watcher: else its events could pass it by.
  zv_wait_watcher "$log" "$watcher" 2>"$scratch/wait.err" ||
    fail "zvamctl watch was not taken: $(cat "$scratch/wait.err")"
  say "zvamctl scan $sample: manual scan of the host (VM $host_vm), quarantine first"
  rc=0
  ctl_step "am_set_vm_config am_scan_enqueue_manual" scan "$sample" || rc=$?
  if [ $rc != 0 ]; then
    kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; watcher=""
    return $rc
  fi
  local limit
  limit=$(zv_load_bound "$scan_seconds")
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$watcher" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$watcher" 2>/dev/null; then
    fail "the scan did not stop within ${scan_seconds} s; events so far: $(cat "$scratch/watch.out")"
  fi
  rc=0
  wait "$watcher" || rc=$?
  watcher=""
  [ $rc = 0 ] || fail "the watch ended with status $rc: $(cat "$scratch/watch.out")"
  say "the scan has stopped"
  shown+=("global configuration and manual scan")
}

quarantine_id=""
step_results() {
  begin "6: the detection, the scan's end and the quarantine listing"
  local line
  line=$(grep -F "detection:" "$scratch/watch.out" | grep -F "$test_file" | head -n 1)
  [ -n "$line" ] || fail "no detection of $test_file was reported: $(cat "$scratch/watch.out")"
  say "detection (name, path, action): $line"
  grep -qF "Eicar_test_file" <<<"$line" || fail "the detection does not name Eicar_test_file"
  line=$(grep -F "stopped" "$scratch/watch.out" | tail -n 1)
  say "scan end: $line"
  grep -qF "stopped: completed" <<<"$line" || fail "the scan did not complete"
  ctl quarantine list || fail "zvamctl quarantine list: $ctl_out"
  printf '%s\n' "$ctl_out" | sed 's/^/   | /'
  line=$(grep -F "$test_file" <<<"$ctl_out" | head -n 1)
  [ -n "$line" ] || fail "the test file is not in the quarantine listing"
  quarantine_id=${line%% *}
  [ -n "$quarantine_id" ] || fail "the quarantine listing gives the test file no id: $line"
  say "quarantine id $quarantine_id, former path $test_file"
  [ ! -e "$test_file" ] || fail "the test file is still in the folder"
  say "the test file is gone from the folder: $(cd "$sample" && find . -type f | sort | tr '\n' ' ')"
  shown+=("detection, scan end, quarantine listing")
}

step_restore() {
  begin "7: restore the file from the quarantine"
  say "zvamctl -v $host_vm quarantine restore $quarantine_id"
  ctl_step am_quarantine_file_restore -v "$host_vm" quarantine restore "$quarantine_id" || return $?
  [ -f "$test_file" ] || fail "the file is not back at $test_file"
  [ "$(sha256sum "$test_file" | cut -d' ' -f1)" = "$test_sum" ] ||
    fail "the restored file's content differs"
  [ "$(stat -c '%u:%g' "$test_file")" = "$test_owner" ] ||
    fail "the restored file's owner:group is $(stat -c '%u:%g' "$test_file"), not $test_owner"
  say "back at $test_file with the same content and owner:group $test_owner"
  shown+=("restore")
}

# ---------------------------------------------------------------- step 8

step_stop() {
  begin "8: stop the daemon"
  local log pidfile worker rc=0
  log=$(zv_log_file "$scratch")
  pidfile=$(zv_pid_file "$scratch")
  worker=$(zv_last_worker "$log")
  kill -0 "$monitor" 2>/dev/null || fail "the monitor (pid $monitor) is no longer running"
  say "zvamctl stop"
  ctl_step am_stop_process stop || rc=$?
  if [ $rc = 10 ]; then
    say "FALLBACK: sending SIGTERM to the monitor (pid $monitor) instead of zvamctl stop"
    kill -TERM "$monitor" 2>/dev/null || fail "cannot signal the monitor"
  fi
  zv_wait_gone "$monitor" 20 2>/dev/null || fail "the monitor (pid $monitor) still runs after 20 s"
  if [ -n "$worker" ]; then
    zv_wait_gone "$worker" 10 2>/dev/null || fail "the worker (pid $worker) still runs"
  fi
  say "the monitor (pid $monitor) and its worker${worker:+ (pid $worker)} have ended"
  zv_wait_for "$log" "Monitor process $monitor(" 5 2>/dev/null ||
    fail "the monitor wrote no end line"
  [ ! -e "$pidfile" ] || fail "the pid file was left behind"
  say "the pid file is gone"
  monitor=""
  if [ $rc = 10 ]; then
    shown+=("clean stop (by SIGTERM: zvamctl stop is not served yet)")
  else
    shown+=("clean stop with zvamctl stop")
  fi
}

# ---------------------------------------------------------------- the run

build=${1:-}
[ -n "$build" ] || { echo "usage: demo.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { step="1"; fail "no build folder $1"; }

step_install "$build"
step_complete_root
step_start
step_sample
rc=0
step_scan || rc=$?
if [ $rc = 0 ]; then
  step_results
  step_restore || rc=$?
fi
if [ $rc = 10 ]; then
  say "steps 5 to 7 cannot be shown with this build; going on with the stop"
fi
step_stop

printf '\n== summary\n'
for item in "${shown[@]}"; do say "shown: $item"; done
for item in "${left_out[@]}"; do say "not shown yet: the daemon does not serve $item"; done
if [ ${#left_out[@]} -gt 0 ] && [ "$require_scan" = 1 ]; then
  step="summary"
  fail "the demonstration is not complete (ZV_DEMO_REQUIRE_SCAN=1)"
fi
say "the scratch root is removed on exit"
exit 0
