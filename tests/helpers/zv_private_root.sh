#!/usr/bin/env bash
# zv_private_root.sh SCRATCH COMMAND [ARGS...]
#
# Runs COMMAND with the daemon's fixed places replaced by scratch folders, inside a
# private mount namespace, so nothing is written to the machine's own folders:
#   /opt/zv_agent      <- SCRATCH/opt/zv_agent
#   /var/opt/zv_agent  <- SCRATCH/var/opt/zv_agent
#   /run               <- SCRATCH/run
# tmpfs is mounted over /opt, /var/opt and /run inside the namespace (so the host gets
# no new folder), then the scratch folders are bound onto the fixed places. The caller
# inspects SCRATCH afterwards. Not root: --map-root-user.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 SCRATCH COMMAND [ARGS...]" >&2
  exit 2
fi
scratch=$(cd "$1" && pwd)
shift
mkdir -p "$scratch/opt/zv_agent/lib" "$scratch/var/opt/zv_agent/am" "$scratch/run"

userns=()
if [ "$(id -u)" -ne 0 ]; then
  userns=(--map-root-user)
fi

exec unshare --mount --propagation private "${userns[@]}" -- \
  /bin/sh -c '
    set -e
    scratch=$1; shift
    mount -t tmpfs zv-opt /opt
    mount -t tmpfs zv-var-opt /var/opt
    mount -t tmpfs zv-run /run
    mkdir -p /opt/zv_agent /var/opt/zv_agent
    mount --bind "$scratch/opt/zv_agent" /opt/zv_agent
    mount --bind "$scratch/var/opt/zv_agent" /var/opt/zv_agent
    mount --bind "$scratch/run" /run
    exec "$@"
  ' zv_private_root "$scratch" "$@"
