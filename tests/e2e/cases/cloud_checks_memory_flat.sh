#!/usr/bin/env bash
# The whole daemon with cloud scan on and a list of cloud-scan servers: the worker's
# memory follows the server list, not the number of server checks made. The cloud-scan
# handler library kept a copy of the server record (8.7 KB), of its SSL options and a
# record entry for every check, for tests that read them; the daemon never reads them,
# so a daemon checking the same list again and again grew without end.
#
# The check thread checks a server again only 60 s after a failed check and 300 s after
# a good one, and no setting shortens that; but each global configuration that changes
# a cloud-scan setting makes a new server list whose servers are all checked at once.
# So every pass here is a configuration with the same list and another user-agent id
# (one of the settings compared), and the pass is over when the last server's check is
# logged for the pass's time. The worker's resident memory is read after a warm-up and
# again after many passes: it must stay within a margin far below what the records of
# those checks take.
#
# AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB before it reuses
# them, which the resident memory would count as growth: the daemon of this case runs
# with a small one.
# timeout: 300
. "$(dirname "$0")/../zv_am_real.sh"

export ZV_E2E_ASAN_OPTIONS="${ZV_E2E_ASAN_OPTIONS:-detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1}:quarantine_size_mb=4"

servers=500      # servers in the list
warm_up=3        # passes before the first reading
passes=12        # passes between the two readings
record_bytes=8720 # one server record, the largest thing kept per check

real_setup
# Info lines (each check's "Server status OK"), and room for all of them in one log file.
echo "main=debug_level=7,kesp_log_file_MB=100" >"$work/zv_am.ini"
# Cloud scan needs a cloud pattern beside the local one (README); the stand-in engine
# reads the same format.
patterns=$scratch/var/opt/zv_agent/patterns
cp "$patterns"/qrd\$kfm.* "$patterns/quilm\$oth.345"
real_start

list=""
for ((i = 1; i <= servers; i++)); do list+="${list:+,}s$i.cloud.test:443"; done
last_ok="($servers)[s$servers.cloud.test:443] Server status OK"

# pass N: a global configuration with the same server list and user-agent id pass-N,
# then the wait until the check of the list's last server is logged for the N-th time.
pass() {
  local n=$1
  cat >"$scratch/global_config.json" <<JSON
{
  "QuilmEnable": true,
  "QuilmServers": "$list",
  "ManagerGuid": "manager-1",
  "UserAgentId": "pass-$n",
  "MaxQuarantinedSpaceMB": 64,
  "MaxQuarantinedFileSizeB": 1048576,
  "Features": [ { "Id": 1, "Name": "AM", "State": 1 } ]
}
JSON
  ctl config-global "$scratch/global_config.json" || fail "config-global of pass $n: $ctl_out"
  zv_wait_count "$log" "$last_ok" "$n" 60 ||
    fail "pass $n did not check every server: $(zv_count "$log" "Server status OK") checks logged"
}

rss_kb() {
  local kb
  kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$worker/status" 2>/dev/null)
  [ -n "$kb" ] || fail "no VmRSS of the worker (pid $worker)"
  echo "$kb"
}

pass 1
for entry in "${zv_am_modules[@]}"; do
  lib=${entry%%:*}
  zv_wait_for "$log" "[MODULE] Start module /opt/zv_agent/lib/$lib successfully" 30 ||
    fail "module $lib did not start"
done
grep -qF "QUILM is not available" "$log" && fail "scan control did not bind the cloud client"
worker=$(zv_last_worker "$log")
[ -n "$worker" ] || fail "no worker in the log"
for ((k = 2; k <= warm_up; k++)); do pass "$k"; done
before=$(rss_kb)
for ((k = warm_up + 1; k <= warm_up + passes; k++)); do pass "$k"; done
after=$(rss_kb)
[ "$(zv_last_worker "$log")" = "$worker" ] || fail "the worker was restarted during the passes"

checks=$((servers * passes))
grown=$((after - before))
# Kept per check, the server records alone would take checks * 8.7 KB (52 MB here); a
# quarter of that is the margin, far above what a flat worker moves.
margin=$((checks * record_bytes / 1024 / 4))
echo "worker VmRSS after $warm_up passes: $before kB; after $passes more ($checks checks): $after kB; grown $grown kB (margin $margin kB)"
[ "$grown" -lt "$margin" ] ||
  fail "the worker grew by $grown kB over $checks server checks of the same $servers servers"
real_stop
echo "PASS $case_name"
