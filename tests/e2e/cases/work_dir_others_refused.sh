#!/usr/bin/env bash
# A working folder that a user other than root can change is refused: `zv_am -d FOLDER`
# ran in a folder of another user, or in root's own folder inside one (that user may
# rename it), and made its pid file, state file, log and channel socket where that user
# could replace or rename them under root. Such a folder (the default one too) ends the
# start with exit status 1 and one line that names it and says why, before anything is
# written there; a daemon started as before, on root's own folders, runs.
. "$(dirname "$0")/../zv_am_real.sh"

[ "$(id -u)" = 0 ] || { echo "another uid needs root: skipped"; exit 77; }
real_setup
other=65534
base=/var/opt/zv_agent # as the daemon sees it
said="can be changed by a user other than root"
export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
real_refusals

# working FOLDER   FOLDER (as the daemon sees it) made as a working folder: the mapping
#   and the ini file copied in
working() {
  mkdir -p "$scratch$1"
  cp "$work/feature_set_mapping.cfg" "$work/zv_am.ini" "$scratch$1/"
}
working $base/theirs
chown $other "$scratch$base/theirs"
mkdir -m 0755 "$scratch$base/home"
chown $other "$scratch$base/home"
working $base/home/am
working $base/open
chmod 0777 "$scratch$base/open"

# row: the folder (empty: the default one) | why
rows=(
  "$base/theirs|$base/theirs belongs to uid $other"
  "$base/home/am|folder $base/home/am can be renamed by another user in $base/home (uid $other, mode 0755)"
  "$base/open|$base/open may be written by group or others without the sticky bit (uid 0, mode 0777)"
  "$base/home/new|$base/home belongs to uid $other"
  "|$base/am belongs to uid $other"
)
for row in "${rows[@]}"; do
  folder=${row%%|*}
  why=${row#*|}
  args=(-P 1)
  shown=$base/am/
  if [ -n "$folder" ]; then
    args+=(-d "$folder")
    shown=$folder
  else
    chown $other "$work"
  fi
  before=$(ls -A "$scratch${folder:-$base/am}" 2>&1 || true)
  for mode in daemon alone; do
    run_args=("${args[@]}")
    [ $mode = daemon ] || run_args+=(-n)
    rc=0
    timeout "$(zv_load_bound 60)" "$zv_root_helper" "$scratch" /opt/zv_agent/zv_am "${run_args[@]}" \
      >"$scratch/start.out" 2>"$scratch/start.err" || rc=$?
    [ $rc = 1 ] || refused_fail "$mode ${folder:-default}: status $rc: $(cat "$scratch/start.out" "$scratch/start.err")"
    grep -qxF "zv_am: not started: the working folder $shown $said: $why" "$scratch/start.err" ||
      refused_fail "$mode ${folder:-default}: said: $(cat "$scratch/start.out" "$scratch/start.err")"
    [ "$(ls -A "$scratch${folder:-$base/am}" 2>&1 || true)" = "$before" ] ||
      refused_fail "$mode ${folder:-default}: written: $(ls -A "$scratch${folder:-$base/am}" 2>&1)"
  done
  [ -n "$folder" ] || chown 0 "$work"
done
[ ! -e "$scratch$base/home/new" ] || fail "a working folder was made in another user's folder"

# The same daemon on root's own folders starts as before.
real_start
ctl status || fail "status: $ctl_out"
real_stop
echo "PASS $case_name"
