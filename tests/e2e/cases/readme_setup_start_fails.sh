#!/usr/bin/env bash
# timeout: 240
# The README's "Setting up an installation by hand" with a start that fails: the key file
# moved aside, or `-P` left out of the start. The start still says 0 (the monitor stands;
# its worker ends at once), and the README's wait for the channel's socket once never
# ended. Its wait ends by itself, well within its own bound, shows the log lines that say
# why, and the commands after it do not run.
. "$(dirname "$0")/../zv_am_real.sh"

build=${ZV_BUILD:?ZV_BUILD names the build folder}
readme=$real_top/README.md
start_line=/opt/zv_agent/zv_am\ -P\ 1

# The section's command boxes, split at the start: the set-up before it, and the start
# with what follows.
sed -n '/^## Setting up an installation by hand$/,/^## /p' "$readme" | sed '$d' |
  awk '/^```sh$/ { box = 1; next } /^```$/ { box = 0; next } box' >"$scratch/setup.sh"
grep -qxF "$start_line" "$scratch/setup.sh" || fail "no line \"$start_line\" in the section's commands"
sed -n "1,/^$(sed 's|/|\\/|g' <<<"$start_line")\$/p" "$scratch/setup.sh" | sed '$d' >"$scratch/before.sh"
sed -n "/^$(sed 's|/|\\/|g' <<<"$start_line")\$/,\$p" "$scratch/setup.sh" >"$scratch/start.sh"
sed -n '/^## Setting up an installation by hand$/,/^## /p' "$readme" |
  sed -n '/^```xml$/,/^```$/p' | sed '1d;$d' >"$scratch/mapping.xml"

zv_install_tree "$scratch" "$build" || fail "install of $build failed"
home=$scratch/home
mkdir -m 0700 "$home"
cp "$scratch/mapping.xml" "$home/mapping.xml"
export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
# run_box FILE OUT   the commands of FILE as the README has them run: one shell, stopping at
#   the first that fails, as root in the top folder of the tree; its status back. The
#   README's wait is bounded at 120 s; this bound is only for a wait that would not end.
run_box() {
  local rc=0 limit=200
  [ -z "${ZV_TSAN_PRELOAD:-}" ] || limit=600
  (cd "$real_top" && HOME=$home timeout "$limit" "$zv_root_helper" "$scratch" /bin/bash -e -x "$1") >"$2" 2>&1 || rc=$?
  return $rc
}
run_box "$scratch/before.sh" "$scratch/before.out" || fail "the set-up before the start failed: $(tail -n 20 "$scratch/before.out")"

key=$scratch/opt/zv_agent/zv_am.key
# row: what is changed | a line of the log that says why
rows=(
  "key|/opt/zv_agent/zv_am.key"
  "no -P|No features found from the XML content"
)
for row in "${rows[@]}"; do
  what=${row%%|*}
  why=${row#*|}
  : >"$log"
  case $what in
    key) mv "$key" "$scratch/key.aside"; cp "$scratch/start.sh" "$scratch/run.sh" ;;
    "no -P") sed "s|^$start_line\$|/opt/zv_agent/zv_am|" "$scratch/start.sh" >"$scratch/run.sh" ;;
  esac
  rc=0
  run_box "$scratch/run.sh" "$scratch/run.out" || rc=$?
  [ $rc != 124 ] || fail "$what: the README's wait did not end: $(tail -n 20 "$scratch/run.out")"
  [ $rc != 0 ] || fail "$what: the README's commands went through a failed start: $(tail -n 20 "$scratch/run.out")"
  # The wait ended on the monitor's end, not on its count, and showed the log.
  grep -qF "+ tail -n " "$scratch/run.out" || fail "$what: the log was not shown: $(tail -n 20 "$scratch/run.out")"
  grep -qF "n=119" "$scratch/run.out" && fail "$what: the wait ran to its count"
  grep -qF -- "$why" "$scratch/run.out" || fail "$what: the lines shown do not say why: $(tail -n 30 "$scratch/run.out")"
  grep -qF "zvamctl config-global" "$scratch/run.out" && fail "$what: the commands after the wait ran"
  [ ! -e "$pidfile" ] || fail "$what: a daemon is left: $(cat "$pidfile")"
  [ ! -e "$scratch/key.aside" ] || mv "$scratch/key.aside" "$key"
done
echo "PASS $case_name"
