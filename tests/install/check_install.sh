#!/usr/bin/env bash
# check_install.sh BUILD FILES MODULES [DATA]
#
# Installs BUILD with `DESTDIR=SCRATCH cmake --install BUILD --prefix /opt/zv_agent` and
# checks the tree the daemon is started from:
#   - it holds exactly FILES (';'-separated places relative to the prefix: programs and
#     tools in the prefix, libraries and modules in lib/) and the data files DATA (the
#     same form: the crypto library's configuration), so no test program, test module
#     or benchmark is installed, and nothing lands outside the prefix;
#   - every file's RUNPATH is relative to its own place ($ORIGIN...), and every library
#     of the project that a file needs is found in the tree's lib/;
#   - every daemon module among MODULES exports get_kesp_operations.
# Environment: ZV_CMAKE (default cmake), NM (default nm).
set -euo pipefail

build=${1:?usage: check_install.sh BUILD FILES MODULES}
IFS=';' read -r -a files <<<"${2:?}"
IFS=';' read -r -a modules <<<"${3:-}"
IFS=';' read -r -a data <<<"${4:-}"
prefix=/opt/zv_agent

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zv_install_check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Installs from one build take turns: each writes the build's install manifest.
install=("${ZV_CMAKE:-cmake}" --install "$build" --prefix "$prefix")
if command -v flock >/dev/null 2>&1; then
  install=(flock "$build/zv_install.lock" "${install[@]}")
fi
if ! DESTDIR=$scratch "${install[@]}" >"$scratch.log" 2>&1; then
  cat "$scratch.log" >&2
  rm -f "$scratch.log"
  fail "cmake --install"
  exit 1
fi
rm -f "$scratch.log"
root=$scratch$prefix

# Exactly the deliverables, each at its place.
expected=$(printf '%s\n' "${files[@]}" "${data[@]}" | sed '/^$/d' | sort)
found=$(cd "$scratch" && find . ! -type d | sed "s#^\./${prefix#/}/##; s#^\./#/#" | sort)
if [ "$expected" != "$found" ]; then
  fail "installed files differ from the deliverables (< expected, > installed):"
  diff <(echo "$expected") <(echo "$found") >&2 || true
fi

for place in "${files[@]}"; do
  file=$root/$place
  [ -f "$file" ] || continue
  case "$place" in
    */*) want='$ORIGIN' ;;
    *) want='$ORIGIN/lib' ;;
  esac
  runpath=$(readelf -d "$file" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]/\2/p')
  [ "$runpath" = "$want" ] || fail "$place: RUNPATH '$runpath', want '$want'"
  # The project's own libraries come from the tree.
  while read -r needed; do
    if [ -f "$root/lib/$needed" ]; then
      where=$(env -u LD_LIBRARY_PATH ldd "$file" | awk -v n="$needed" '$1 == n { print $3 }')
      [ "$where" = "$root/lib/$needed" ] || fail "$place: $needed resolves to '$where'"
    fi
  done < <(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
done

for place in "${modules[@]}"; do
  [ -n "$place" ] || continue
  # The whole list first: grep -q leaves at its match, and under pipefail the nm it
  # left writing (killed by SIGPIPE) would fail the pipeline.
  exports=$("${NM:-nm}" -D --defined-only "$root/$place" | awk '{ print $NF }')
  grep -qx get_kesp_operations <<<"$exports" ||
    fail "$place does not export get_kesp_operations"
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "installation of $build: ${#files[@]} files checked"
