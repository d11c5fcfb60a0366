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

# zv_install SCRATCH BUILD MAPPING_XML [MODULE...]
#   Installs the build with `cmake --install BUILD --prefix SCRATCH/opt/zv_agent` (cmake
#   from ZV_CMAKE, default cmake), copies the given test modules into its lib/, makes a
#   key file with the installed zv_feature_crypt and encrypts the plain mapping document
#   with it into the working folder. Installs from one build take turns (a lock in the
#   build folder), as each writes the build's install manifest.
zv_install() {
  local scratch=$1 build=$2 mapping=$3
  shift 3
  local prefix=$scratch/opt/zv_agent
  local install=("${ZV_CMAKE:-cmake}" --install "$build" --prefix "$prefix")
  mkdir -p "$prefix/lib" "$scratch/var/opt/zv_agent/am" "$scratch/run"
  if command -v flock >/dev/null 2>&1; then
    install=(flock "$build/zv_install.lock" "${install[@]}")
  fi
  if ! "${install[@]}" >"$scratch/install.log" 2>&1; then
    echo "cmake --install $build failed:" >&2
    cat "$scratch/install.log" >&2
    return 1
  fi
  if [ $# -gt 0 ]; then
    cp "$@" "$prefix/lib/"
  fi
  "$prefix/zv_feature_crypt" -g "$prefix/zv_am.key" >/dev/null
  "$prefix/zv_feature_crypt" -k "$prefix/zv_am.key" "$mapping" \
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
