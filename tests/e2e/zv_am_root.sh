#!/usr/bin/env bash
# Helpers to install the daemon program zv_am into a scratch root and drive it there.
# Sourced by the end-to-end tests and by scripts/demo.sh.
#
# The scratch root has the layout that tests/helpers/zv_private_root.sh mounts over the
# fixed places: SCRATCH/opt/zv_agent (program folder, lib/ with the framework library
# and the modules, the key file zv_am.key, the clean-up script) and
# SCRATCH/var/opt/zv_agent/am (working folder with the encrypted feature mapping file,
# the ini file, the pid file and the log).

zv_root_helper=${zv_root_helper:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../helpers" && pwd)/zv_private_root.sh}

# zv_install SCRATCH ZV_AM CRYPT_TOOL MAPPING_XML LIB...
#   Copies the program and the libraries/modules, makes a key file and encrypts the
#   plain mapping document with the project's tool into the working folder.
zv_install() {
  local scratch=$1 zv_am=$2 crypt=$3 mapping=$4
  shift 4
  mkdir -p "$scratch/opt/zv_agent/lib" "$scratch/var/opt/zv_agent/am" "$scratch/run"
  cp "$zv_am" "$scratch/opt/zv_agent/zv_am"
  local lib
  for lib in "$@"; do
    cp "$lib" "$scratch/opt/zv_agent/lib/"
  done
  "$crypt" -g "$scratch/opt/zv_agent/zv_am.key" >/dev/null
  "$crypt" -k "$scratch/opt/zv_agent/zv_am.key" "$mapping" \
    "$scratch/var/opt/zv_agent/am/feature_set_mapping.cfg" >/dev/null
}

# zv_mapping_xml FILE ENTRY...   each ENTRY is "library.so:0xID[:args]" of feature CORE
zv_mapping_xml() {
  local file=$1 entry name id args
  shift
  {
    echo '<mapping>'
    echo '  <platform platform="1">'
    echo '    <feature name="CORE">'
    for entry in "$@"; do
      IFS=: read -r name id args <<<"$entry"
      echo "      <module name=\"$name\" id=\"$id\" args=\"$args\"/>"
    done
    echo '    </feature>'
    echo '  </platform>'
    echo '</mapping>'
  } >"$file"
}

# zv_run SCRATCH ARGS...   runs /opt/zv_agent/zv_am ARGS inside the private root.
zv_run() {
  local scratch=$1
  shift
  LD_LIBRARY_PATH=/opt/zv_agent/lib \
  ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1} \
    "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am "$@"
}

# zv_run_bg SCRATCH ARGS...   the same in the background; $! is then the program's own
# pid (the subshell, the helper and unshare all exec), so signals reach it directly.
zv_run_bg() {
  local scratch=$1
  shift
  (
    export LD_LIBRARY_PATH=/opt/zv_agent/lib
    export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
    exec "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am "$@"
  ) &
}

zv_log_file() { echo "$1/var/opt/zv_agent/am/zv_am.log"; }
zv_pid_file() { echo "$1/var/opt/zv_agent/am/zv_am.pid"; }

# zv_wait_for FILE TEXT [SECONDS]   waits until FILE holds the fixed TEXT.
zv_wait_for() {
  local file=$1 text=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then
      return 0
    fi
    sleep 0.05
  done
  echo "timed out after ${limit}s waiting for \"$text\" in $file" >&2
  return 1
}

# zv_wait_count FILE TEXT N [SECONDS]   waits until N lines of FILE hold TEXT.
zv_wait_count() {
  local file=$1 text=$2 want=$3 limit=${4:-10} i n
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

# zv_wait_gone PID [SECONDS]
zv_wait_gone() {
  local pid=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "process $pid still there after ${limit}s" >&2
  return 1
}

# zv_last_worker LOGFILE   pid of the last worker the monitor forked (decimal).
zv_last_worker() {
  local hex
  hex=$(grep -F '[DAEMON] fork child process ' "$1" | tail -n 1 |
        sed -E 's/.*fork child process ([0-9A-F]+):.*/\1/')
  [ -n "$hex" ] && echo $((16#$hex))
}
