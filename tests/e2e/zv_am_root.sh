#!/usr/bin/env bash
# Helpers to install the daemon program zv_am into a scratch root and drive it there.
# Sourced by the end-to-end tests and by scripts/demo.sh.
#
# The scratch root has the layout that tests/helpers/zv_private_root.sh mounts over the
# fixed places: SCRATCH/opt/zv_agent (what `cmake --install` puts in the prefix: the
# program, the tools, lib/ with the libraries and the modules; then the key file
# zv_am.key and, from the caller, the clean-up script) and SCRATCH/var/opt/zv_agent/am
# (working folder with the encrypted feature mapping file, the ini file, the pid file
# and the log).

zv_root_helper=${zv_root_helper:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../helpers" && pwd)/zv_private_root.sh}

# zv_install_tree SCRATCH BUILD
#   Fills SCRATCH/opt/zv_agent with `cmake --install BUILD --prefix SCRATCH/opt/zv_agent`
#   (cmake from ZV_CMAKE, default cmake) and makes the working folder. Installs from one
#   build take turns (a lock in the build folder), as each writes the build's install
#   manifest. On a failure the install output is shown.
zv_install_tree() {
  local scratch=$1 build=$2
  local prefix=$scratch/opt/zv_agent
  local install=("${ZV_CMAKE:-cmake}" --install "$build" --prefix "$prefix")
  mkdir -p "$prefix/lib" "$scratch/var/opt/zv_agent/am" "$scratch/run"
  if command -v flock >/dev/null 2>&1 && [ -f "$build/CMakeCache.txt" ]; then
    install=(flock "$build/zv_install.lock" "${install[@]}")
  fi
  if ! "${install[@]}" >"$scratch/install.log" 2>&1; then
    echo "cmake --install $build failed:" >&2
    tail -n 20 "$scratch/install.log" >&2
    return 1
  fi
  if [ ! -x "$prefix/zv_am" ] || [ ! -x "$prefix/zv_feature_crypt" ]; then
    echo "cmake --install $build put no zv_am or no zv_feature_crypt in $prefix" >&2
    return 1
  fi
}

# zv_install SCRATCH BUILD MAPPING_XML [MODULE...]
#   zv_install_tree, then copies the given test modules into lib/, makes a key file with
#   the installed zv_feature_crypt and encrypts the plain mapping document with it into
#   the working folder.
zv_install() {
  local scratch=$1 build=$2 mapping=$3
  shift 3
  local prefix=$scratch/opt/zv_agent
  zv_install_tree "$scratch" "$build" || return 1
  if [ $# -gt 0 ]; then
    cp "$@" "$prefix/lib/"
  fi
  "$prefix/zv_feature_crypt" -g "$prefix/zv_am.key" >/dev/null
  "$prefix/zv_feature_crypt" -k "$prefix/zv_am.key" "$mapping" \
    "$scratch/var/opt/zv_agent/am/feature_set_mapping.cfg" >/dev/null
}

# zv_complete_root SCRATCH MAPPING_XML
#   Inside the private root (so the paths are the daemon's own): a key file made for this
#   run at /opt/zv_agent/zv_am.key and the mapping document encrypted with it into
#   /var/opt/zv_agent/am/feature_set_mapping.cfg, both with the installed tool. The plain
#   document is read from MAPPING_XML (a path outside the fixed places).
zv_complete_root() {
  local scratch=$1 mapping=$2
  "$zv_root_helper" "$scratch" /bin/sh -c '
    set -e
    tool=/opt/zv_agent/zv_feature_crypt
    rm -f /opt/zv_agent/zv_am.key
    "$tool" -g /opt/zv_agent/zv_am.key >/dev/null
    "$tool" -k /opt/zv_agent/zv_am.key "$1" /var/opt/zv_agent/am/feature_set_mapping.cfg >/dev/null
  ' zv_complete_root "$mapping"
}

# zv_mapping_xml FILE ENTRY...
#   Writes a plain feature mapping document. Each ENTRY is "library.so:0xID[:args]" of
#   the current feature, CORE at first; an ENTRY "@NAME" starts the feature NAME (e.g.
#   "@AM"). A feature without entries is left out.
zv_mapping_xml() {
  local file=$1 entry name id args feature=CORE
  shift
  local -a features=() bodies=()
  local body=""
  for entry in "$@"; do
    if [ "${entry#@}" != "$entry" ]; then
      [ -z "$body" ] || { features+=("$feature"); bodies+=("$body"); }
      feature=${entry#@}
      body=""
      continue
    fi
    IFS=: read -r name id args <<<"$entry"
    body+="      <module name=\"$name\" id=\"$id\" args=\"$args\"/>"$'\n'
  done
  [ -z "$body" ] || { features+=("$feature"); bodies+=("$body"); }
  local i
  {
    echo '<mapping>'
    echo '  <platform platform="1">'
    for i in "${!features[@]}"; do
      echo "    <feature name=\"${features[$i]}\">"
      printf '%s' "${bodies[$i]}"
      echo '    </feature>'
    done
    echo '  </platform>'
    echo '</mapping>'
  } >"$file"
}

# The modules of the scan road, by feature: CORE (event dispatcher, command handler)
# and AM (scan control, metadata inventory, AM scan, on-demand scan, full scan).
zv_core_modules=(
  "libkesp_event_dispatcher.so:0x119000"
  "libkesp_cmd_handler.so:0x132000"
)
zv_am_modules=(
  "libkesp_scanctrl.so:0x47d000"
  "libkesp_metainv.so:0x419000"
  "libkesp_amscan.so:0x500400"
  "libkesp_zva_rtscan.so:0x319000"
  "libkesp_full_scan.so:0x232000"
)

# zv_scan_mapping_xml FILE   the mapping document of the scan road (the two lists above).
zv_scan_mapping_xml() {
  zv_mapping_xml "$1" "${zv_core_modules[@]}" @AM "${zv_am_modules[@]}"
}

# zv_run SCRATCH ARGS...   runs /opt/zv_agent/zv_am ARGS inside the private root. No
# library path is set: the installed files find lib/ through their own RPATHs.
zv_run() {
  local scratch=$1
  shift
  ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1} \
    "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am "$@"
}

# zv_run_bg SCRATCH ARGS...   the same in the background; $! is then the program's own
# pid (the subshell, the helper and unshare all exec), so signals reach it directly.
zv_run_bg() {
  local scratch=$1
  shift
  (
    export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
    exec "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am "$@"
  ) &
}

zv_log_file() { echo "$1/var/opt/zv_agent/am/zv_am.log"; }
zv_pid_file() { echo "$1/var/opt/zv_agent/am/zv_am.pid"; }

# zv_load_bound SECONDS   a wait's bound of SECONDS on a quiet machine, grown with the
#   machine's load: SECONDS times (1 + the load per processor, at most 10), the load
#   being the larger of the one-minute load average and the threads runnable now (whole
#   seconds, rounded up). Every zv_wait_* takes its SECONDS through it, so that a wait
#   on a busy machine does not fail for want of time.
zv_load_bound() {
  local seconds=$1 load=0 runnable=0 cpus
  read -r load _ _ runnable _ </proc/loadavg 2>/dev/null || true
  runnable=${runnable%%/*}
  cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
  awk -v s="$seconds" -v l="${load:-0}" -v r="${runnable:-0}" -v c="${cpus:-1}" 'BEGIN {
    m = r + 0 > l + 0 ? r + 0 : l + 0
    if (c < 1) c = 1
    f = 1 + m / c
    if (f > 10) f = 10
    v = s * f
    printf "%d\n", (v == int(v) ? v : int(v) + 1)
  }'
}

# zv_polls SECONDS STEP   how many polls STEP seconds apart fill zv_load_bound SECONDS:
#   the count of a poll loop, taken once before it.
zv_polls() {
  awk -v s="$(zv_load_bound "$1")" -v p="$2" 'BEGIN {
    n = s / p
    printf "%d\n", (n == int(n) ? n : int(n) + 1)
  }'
}

# zv_until SECONDS STEP COMMAND [ARG...]   runs COMMAND every STEP seconds until it
#   succeeds, within zv_load_bound SECONDS: status 0 from the run that succeeded, 1 when
#   none did. The caller decides from that run and does not look again: a file the daemon
#   rewrites in place may be empty on the next read, a log may have been rotated since, a
#   count may have moved on. A COMMAND that is a function of the caller's can keep what it
#   saw in variables of the caller's (they hold its last run's view once zv_until returns).
zv_until() {
  local _zv_polls _zv_step=$2 _zv_i
  _zv_polls=$(zv_polls "$1" "$2")
  shift 2
  for ((_zv_i = 0; _zv_i < _zv_polls; _zv_i++)); do
    "$@" && return 0
    sleep "$_zv_step"
  done
  return 1
}

# zv_has_line FILE PATTERN   whether a line of FILE matches the basic regular expression
#   PATTERN, from one read of FILE, kept in $zv_last_read (empty when FILE is missing).
zv_last_read=""
zv_has_line() {
  zv_last_read=$(cat -- "$1" 2>/dev/null) || zv_last_read=""
  grep -q -- "$2" <<<"$zv_last_read"
}

# zv_wait_line FILE PATTERN [SECONDS]   waits until a line of FILE matches the basic
#   regular expression PATTERN, for a file rewritten in place (the module dump, say): each
#   poll reads FILE once and the answer is that read's; a time-out shows the last read.
zv_wait_line() {
  local file=$1 pattern=$2 seconds=${3:-10}
  zv_until "$seconds" 0.05 zv_has_line "$file" "$pattern" && return 0
  printf 'timed out after %ss waiting for a line matching "%s" in %s; its last read:\n%s\n' \
    "$(zv_load_bound "$seconds")" "$pattern" "$file" "$zv_last_read" >&2
  return 1
}

# zv_since FILE FROM TEXT   whether a line of FILE after line FROM holds the fixed TEXT.
zv_since() {
  # (grep reads to the end: under pipefail a grep -q that stopped early fails the pipe)
  tail -n +$(($2 + 1)) "$1" 2>/dev/null | grep -F -- "$3" >/dev/null
}

# zv_wait_since FILE FROM TEXT [SECONDS]   waits until a line of FILE after line FROM
#   holds the fixed TEXT.
zv_wait_since() {
  zv_until "${4:-10}" 0.05 zv_since "$1" "$2" "$3" && return 0
  echo "timed out after $(zv_load_bound "${4:-10}")s waiting for \"$3\" after line $2 of $1" >&2
  return 1
}

# zv_wait_for FILE TEXT [SECONDS]   waits until FILE holds the fixed TEXT.
zv_wait_for() {
  local file=$1 text=$2 limit i
  limit=$(zv_load_bound "${3:-10}")
  for ((i = 0; i < limit * 20; i++)); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then
      return 0
    fi
    sleep 0.05
  done
  echo "timed out after ${limit}s waiting for \"$text\" in $file" >&2
  return 1
}

# zv_wait_watcher LOG PID [SECONDS]   waits until the daemon took the `zvamctl watch`
#   of process PID as a watcher (every event from then on reaches it); fails at once when
#   PID has ended.
zv_wait_watcher() {
  local log=$1 pid=$2 limit i
  limit=$(zv_load_bound "${3:-60}")
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "watcher (pid $pid) subscribed" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the watcher (pid $pid) ended before it subscribed" >&2; return 1; }
    sleep 0.1
  done
  echo "the watcher (pid $pid) did not subscribe within ${limit}s" >&2
  return 1
}

# zv_wait_count FILE TEXT N [SECONDS]   waits until N lines of FILE hold TEXT.
zv_wait_count() {
  local file=$1 text=$2 want=$3 limit i n
  limit=$(zv_load_bound "${4:-10}")
  for ((i = 0; i < limit * 20; i++)); do
    n=$(grep -cF -- "$text" "$file" 2>/dev/null || true)
    [ "${n:-0}" -ge "$want" ] && return 0
    sleep 0.05
  done
  echo "timed out after ${limit}s waiting for $want lines \"$text\" in $file" >&2
  return 1
}

# zv_count FILE TEXT   lines of FILE holding TEXT.
zv_count() {
  grep -cF -- "$2" "$1" 2>/dev/null || true
}

# zv_proc_field PID N   field N of /proc/PID/stat after the name (0: the state, 1: the
#   parent's pid, 19: the start time), empty when there is no process PID.
zv_proc_field() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[$2]:-}"
}

# zv_proc_start PID   the process's start time (clock ticks since boot), empty when there
#   is none. With it a pid names one process: the pid alone may since have gone to
#   another one, on a busy machine within minutes.
zv_proc_start() { zv_proc_field "$1" 19; }

# zv_proc_parent PID   the pid of its parent, empty when there is no process PID.
zv_proc_parent() { zv_proc_field "$1" 1; }

# zv_same_process PID START   whether PID is still the process that zv_proc_start saw
#   start at START.
zv_same_process() {
  [ -n "$2" ] && [ "$(zv_proc_start "$1")" = "$2" ]
}

# zv_wait_gone PID [SECONDS]
zv_wait_gone() {
  local pid=$1 limit i
  limit=$(zv_load_bound "${2:-10}")
  for ((i = 0; i < limit * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "process $pid still there after ${limit}s" >&2
  return 1
}

# zv_hold PID   holds process PID (SIGSTOP) and waits until it is seen stopped; fails
#   with its state otherwise.
zv_hold() {
  local pid=$1 limit i
  kill -STOP "$pid" 2>/dev/null || { echo "process $pid could not be held: it is gone" >&2; return 1; }
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 20; i++)); do
    [ "$(zv_proc_field "$pid" 0)" = T ] && return 0
    sleep 0.05
  done
  echo "process $pid could not be held (state $(zv_proc_field "$pid" 0))" >&2
  return 1
}

# zv_last_worker LOGFILE   pid of the last worker the monitor forked (decimal).
zv_last_worker() {
  local hex
  hex=$(grep -F '[DAEMON] fork child process ' "$1" | tail -n 1 |
        sed -E 's/.*fork child process ([0-9A-F]+):.*/\1/')
  [ -n "$hex" ] && echo $((16#$hex))
}

# zv_socket_file SCRATCH   the channel's socket as seen from outside the private root.
zv_socket_file() { echo "$1/var/opt/zv_agent/am/ipc/zvam.sock"; }

# zv_wait_socket SCRATCH PID [SECONDS]   waits (bounded) until the channel's socket
#   exists; fails at once with a message when the process PID (the monitor) has ended.
zv_wait_socket() {
  local sock pid=$2 limit i
  limit=$(zv_load_bound "${3:-20}")
  sock=$(zv_socket_file "$1")
  for ((i = 0; i < limit * 20; i++)); do
    [ -S "$sock" ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the daemon (pid $pid) ended before its socket appeared" >&2
      return 2
    fi
    sleep 0.05
  done
  echo "no socket $sock after ${limit}s" >&2
  return 1
}

# zv_leftover_daemons MARK [PREFIX]   pids of zv_am processes whose environment holds
#   MARK=VALUE (how the demo marks the daemons it starts) with VALUE beginning with
#   PREFIX, one "pid value" per line. Bash alone reads /proc (no process per entry: on a
#   busy machine with thousands of them that took half a minute); only a process named
#   zv_am has its program's path and environment looked at.
zv_leftover_daemons() {
  local mark=$1 prefix=${2:-} dir pid comm exe entry value
  for dir in /proc/[0-9]*; do
    comm=""
    { IFS= read -r comm <"$dir/comm"; } 2>/dev/null || continue
    [ "$comm" = zv_am ] || continue
    pid=${dir#/proc/}
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    [ "${exe##*/}" = zv_am ] || continue
    value=""
    while IFS= read -r -d '' entry; do
      if [ "${entry%%=*}" = "$mark" ]; then
        value=${entry#*=}
        break
      fi
    done 2>/dev/null <"$dir/environ" || true
    [ -n "$value" ] && [ "${value#"$prefix"}" != "$value" -o -z "$prefix" ] && echo "$pid $value"
  done
  return 0
}
