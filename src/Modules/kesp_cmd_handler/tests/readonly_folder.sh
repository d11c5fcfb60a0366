#!/usr/bin/env bash
# readonly_folder.sh SCRATCH TEST_PROGRAM [ARGS...]
#
# Runs TEST_PROGRAM with CMDH_READONLY_DIR naming a folder that is mounted read-only in
# a private mount namespace and holds a list file from before ("old list"), so that
# writing the list files fails as in a read-only working folder, even for root.
set -euo pipefail
scratch=$1
shift
rm -rf "$scratch"
mkdir -p "$scratch/work"
printf 'old list' > "$scratch/work/QuorelListCDF.dat"

userns=()
if [ "$(id -u)" -ne 0 ]; then
  userns=(--map-root-user)
fi
exec unshare --mount --propagation private "${userns[@]}" -- \
  /bin/sh -c '
    set -e
    dir=$1; shift
    mount --bind "$dir" "$dir"
    mount -o remount,bind,ro "$dir"
    CMDH_READONLY_DIR=$dir exec "$@"
  ' readonly_folder "$scratch/work" "$@"
