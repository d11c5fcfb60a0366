#!/usr/bin/env bash
# A feature mapping that names two modules under one ID once gave a daemon that said
# "ready" but never opened its channel: the start is refused with a line naming both.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
zv_mapping_xml "$scratch/mapping.xml" "${zv_core_modules[@]}" @AM "libkesp_scanctrl.so:0x132000"
zv_complete_root "$scratch" "$scratch/mapping.xml" || fail "key file or mapping failed"
rc=0
zv_run "$scratch" -n -P 1 >"$scratch/run.out" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "start with the bad mapping: status $rc, $(cat "$scratch/run.out")"
zv_wait_for "$log" "Module ID 0x00132000 names two modules: /opt/zv_agent/lib/libkesp_cmd_handler.so and /opt/zv_agent/lib/libkesp_scanctrl.so; mapping refused" 10 ||
  fail "no line naming both modules"
[ ! -S "$(zv_socket_file "$scratch")" ] || fail "a channel socket without a command handler"
echo "PASS $case_name"
