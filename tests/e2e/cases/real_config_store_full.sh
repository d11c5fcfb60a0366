#!/usr/bin/env bash
# timeout: 300
# The whole daemon: "taken" means stored. The daemon's "ipc" folder (its socket, journal
# and configuration store) is a small file system of its own (a tmpfs mounted inside the
# daemon's private mount namespace only; zvamctl runs there too). With it full, a VM
# configuration and a global configuration were answered "taken" and applied while
# ipc/config.store kept the older ones, which the next worker brought back. Now:
# - with the file system full, config-vm and config-global are refused with the reason
#   (exit status 1), config.store is unchanged and the configuration in force stays
#   (a scan still passes its detection, as the stored configuration says);
# - a worker restart keeps that configuration in force;
# - with room again the new configuration is taken, stored, in force (the detection is
#   quarantined) and kept by the next worker.
. "$(dirname "$0")/../zv_am_real.sh"

ipc=/var/opt/zv_agent/am/ipc # as the daemon sees it
store=$ipc/config.store

# in_daemon_ns CMD...   CMD in the daemon's mount namespace
in_daemon_ns() { nsenter --target "$monitor" --mount -- "$@"; }

# zvamctl in the daemon's namespace: its socket is on the daemon's own file system.
ctl() {
  local rc=0
  ctl_out=$(timeout "$(zv_load_bound 60)" nsenter --target "$monitor" --mount -- /opt/zv_agent/zvamctl "$@" 2>&1) || rc=$?
  [ $rc != 124 ] || fail "zvamctl $* got no answer within 60 s"
  return $rc
}

# ns_socket_ready   the channel answers a ping (bounded wait)
ns_socket_ready() {
  local i polls
  polls=$(zv_polls 60 0.1)
  for ((i = 0; i < polls; i++)); do
    ctl call ping >/dev/null 2>&1 && return 0
    kill -0 "$monitor" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_on_small_ipc   zv_am -P 1 with its ipc folder on an 8 MiB tmpfs of its own
start_on_small_ipc() {
  local i
  (
    export ASAN_OPTIONS=${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}
    exec "$zv_root_helper" "$scratch" /bin/sh -c '
      set -e
      mkdir -p /var/opt/zv_agent/am/ipc
      mount -t tmpfs -o size=8m,mode=0700 zv-ipc /var/opt/zv_agent/am/ipc
      exec /opt/zv_agent/zv_am "$@"
    ' small_ipc -P 1
  ) >"$scratch/start.out" 2>&1 || fail "zv_am did not start: $(cat "$scratch/start.out")"
  monitor=""
  limit=$(zv_load_bound 10)
  for ((i = 0; i < limit * 20; i++)); do
    [ -s "$pidfile" ] && monitor=$(tr -d '\n' <"$pidfile" 2>/dev/null) && [ -n "$monitor" ] && break
    sleep 0.05
  done
  [ -n "$monitor" ] || fail "no pid file within $limit s"
  real_watchdog "$monitor"
  ns_socket_ready || fail "the channel did not answer"
  [ "$(in_daemon_ns stat -f -c %T "$ipc")" = tmpfs ] || fail "the ipc folder is not the small file system"
}

# restart_worker   crashes the worker; the monitor starts a new one, which replays the store
restart_worker() {
  local worker next i sent replayed="reload: configuration of VM $host_vm sent again, rc=0"
  sent=$(zv_count "$log" "$replayed")
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker in the log"
  kill -SEGV "$worker" # a crash: SIGKILL would be taken as a stop
  zv_wait_gone "$worker" 10 || fail "the worker $worker did not end"
  local polls
  polls=$(zv_polls 60 0.1)
  for ((i = 0; i < polls; i++)); do
    next=$(zv_last_worker "$log")
    [ -n "$next" ] && [ "$next" != "$worker" ] && break
    sleep 0.1
  done
  [ "$next" != "$worker" ] || fail "no new worker within 60 s"
  ns_socket_ready || fail "the new worker's channel did not answer"
  zv_wait_count "$log" "$replayed" $((sent + 1)) 60 ||
    fail "the new worker was not given the stored configuration"
}

# scan_says WORDS   zvamctl scan of a fresh test file reports the detection with WORDS
#   (and maybe more: the quarantine's id)
scan_says() {
  local file=$sample/t$((++scans)).com
  test_file_text >"$file"
  ctl scan "$file" && fail "a detected file exits 0: $ctl_out"
  [[ $ctl_out == "$file: detected Eicar_test_file, $1"* ]] || fail "the scan of $file said: $ctl_out (wanted: $1)"
}

real_setup
start_on_small_ipc
real_am_on
sample=$scratch/sample
mkdir -p "$sample"
scans=0
real_vm_config_file 1 1 1 # every action: pass
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm: $ctl_out"
scan_says "action pass done"
in_daemon_ns cat "$store" >"$scratch/store.before" || fail "no store"

# ---- the file system full ------------------------------------------------------------
in_daemon_ns dd if=/dev/zero of="$ipc/filler" bs=4k >/dev/null 2>&1 || true
real_vm_config_file 3 2 3 # quarantine
rc=0
ctl config-vm "$host_vm" "$scratch/vm_config.json" || rc=$?
printf '$ zvamctl config-vm %s vm_config.json\n%s\n(exit %d)\n' "$host_vm" "$ctl_out" "$rc"
[ "$rc" = 1 ] || fail "config-vm on a full file system exited $rc: $ctl_out"
want="zvamctl: am_set_vm_config refused: not taken, the configuration in force is kept: the stored configurations cannot be written (cannot write $store.tmp: No space left on device)"
[ "$ctl_out" = "$want" ] || fail "config-vm on a full file system said: $ctl_out"
rc=0
ctl config-global "$scratch/global_config.json" || rc=$?
[ "$rc" = 1 ] || fail "config-global on a full file system exited $rc: $ctl_out"
grep -qF "am_set_global_config refused: not taken, the configuration in force is kept: the stored configurations cannot be written (cannot write $store.tmp: No space left on device)" <<<"$ctl_out" ||
  fail "config-global on a full file system said: $ctl_out"
in_daemon_ns cat "$store" | cmp -s - "$scratch/store.before" || fail "config.store changed"
zv_wait_for "$log" "[ZVAM] configuration of a VM refused: the stored configurations cannot be written" 10 ||
  fail "no refusal in the log"
scan_says "action pass done" # the configuration in force is the stored one
in_daemon_ns rm -f "$ipc/filler"
restart_worker
scan_says "action pass done"
in_daemon_ns cat "$store" | cmp -s - "$scratch/store.before" || fail "config.store changed"

# ---- room again ----------------------------------------------------------------------
ctl config-vm "$host_vm" "$scratch/vm_config.json" || fail "config-vm with room: $ctl_out"
[ "$ctl_out" = "configuration of VM $host_vm taken" ] || fail "config-vm with room said: $ctl_out"
in_daemon_ns grep -qF '"FirstAction":3' "$store" || fail "the configuration taken is not stored"
scan_says "action quarantine done"
restart_worker
scan_says "action quarantine done"
real_stop
echo "PASS $case_name"
