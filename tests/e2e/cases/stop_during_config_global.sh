#!/usr/bin/env bash
# timeout: 420
# The whole daemon: 48 clients send global configurations (feature AM on, as
# `zvamctl config-global` does, each with a value of its own) one after another, and a
# stop comes while they run: a SIGTERM to the worker or to the monitor, or `zvamctl
# stop`. The stop ends by its orderly road each time: no module is loaded or started
# once "Stop all modules done" is logged, the worker ends with status 0 (never by a
# signal, never through exit handlers that free what a command thread still uses), the
# monitor starts no new worker, no command thread is left behind (the configurations
# queued on the order lock when the stop begins are answered, no engine call is held),
# and every configuration is answered: taken, or refused with the daemon's words, or
# unanswered because the daemon has gone before it read it. ZV_STOP_CLIENTS and
# ZV_STOP_UPDATERS (clients sending engine updates, `zvamctl call am_update_engine`, one
# a connection) set the mix (stop_with_updates_queued.sh: 16 and 8). ZV_STOP_UPDATES
# engine updates go on each updater's connection, one after another (default 1, then a
# pause), and the stop comes once ZV_STOP_UPDATES_BEFORE updates were answered too (each
# answered update asked for a reload of scan control on the worker's main loop, so a
# stop behind them all would wait for as many reloads): with updaters, no reload begins
# once the stop is asked (one taken from the main loop's queue after it is logged "not
# run: the daemon is stopping"), and with a count before the stop the worker is gone
# within its stop's bound, well before the reloads asked for could have run (the reloads
# not run are counted). The store keeps no
# configuration that was answered refused, and nothing new appears in the working folder
# (a command thread writing the store while the process ended once made folders named
# by freed memory there). Prints what the clients were answered.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
clients=${ZV_STOP_CLIENTS:-48}
updaters=${ZV_STOP_UPDATERS:-0}
updates=${ZV_STOP_UPDATES:-1}
updates_before=${ZV_STOP_UPDATES_BEFORE:-0}
requests=100
not_run_all=0 # reloads not run as the daemon stopped, over the case's stops

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
sock=$(zv_socket_file "$scratch")
store=$work/ipc/config.store

# client N: global configurations one after another on a connection (a new one when it
# ends) until the flag file exists; a client numbered over $clients sends engine updates,
# one a connection. Each configuration carries a value of its own
# (MaxQuarantinedFileSizeB); "VALUE ANSWER" lines go into $scratch/pairs.N (an empty
# ANSWER: none came), the answers alone into $scratch/answers.N.
client() {
  local n=$1 k=0
  while [ ! -e "$scratch/clients.end" ]; do
    if [ "$n" -gt "$clients" ]; then
      seq $((n * 10000000 + k + 1)) $((n * 10000000 + k + updates)) >"$scratch/values.$n"
      k=$((k + updates))
      awk '{ print "{\"cmd\":\"am_update_engine\"}" }' "$scratch/values.$n" >"$scratch/requests.$n"
    else
      seq $((n * 10000000 + k + 1)) $((n * 10000000 + k + requests)) >"$scratch/values.$n"
      k=$((k + requests))
      awk '{ printf "{\"cmd\":\"am_set_global_config\",\"args\":{\"config\":{\"QuilmEnable\":false,\"MaxQuarantinedSpaceMB\":64,\"MaxQuarantinedFileSizeB\":%s,\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1}]}}}\n", $1 }' \
        "$scratch/values.$n" >"$scratch/requests.$n"
    fi
    timeout "$(zv_load_bound 60)" "$load" "$sock" send <"$scratch/requests.$n" >"$scratch/now.$n" 2>&1 || true
    paste -d ' ' "$scratch/values.$n" "$scratch/now.$n" >>"$scratch/pairs.$n"
    cat "$scratch/now.$n" >>"$scratch/answers.$n"
    : >"$scratch/now.$n"
    [ "$n" -gt "$clients" ] && [ "$updates" -gt 1 ] || sleep 0.1
  done
}

# The engine updates answered taken so far (the updaters' answers).
updates_taken() {
  local i
  for ((i = clients + 1; i <= clients + updaters; i++)); do
    cat "$scratch/answers.$i" "$scratch/now.$i" 2>/dev/null
  done | grep -cxF '{"rc":0,"out":{}}' || true
}

# The folders of the working folder, one a line (names as bytes).
folders() {
  LC_ALL=C find "$work" -mindepth 1 -maxdepth 1 -type d -print | LC_ALL=C sort
}

# stop_once N TARGET DELAY: a daemon with AM on, the clients started, the stop (SIGTERM
# to the worker or the monitor, or `zvamctl stop`: ctl) DELAY seconds after the clients
# had configurations taken, then the checks.
stop_once() {
  local n=$1 target=$2 delay=$3 worker i pids=() stopped_at stored answer waited bg=${#real_bg[@]}
  local asked_at begun not_run taken_before t0 t1 took bound ok
  : >"$log"
  touch "$scratch/stop.begin"
  rm -f "$scratch/clients.end" "$scratch"/answers.* "$scratch"/pairs.* "$scratch"/now.*
  real_start
  real_am_on
  folders >"$scratch/folders.before"
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  for ((i = 1; i <= clients + updaters; i++)); do
    : >"$scratch/now.$i"
    client "$i" &
    pids+=($!)
    real_bg+=($!)
  done
  # as many configurations taken as there are clients (the order lock is not fair: one
  # client may wait long for its first), the others queued behind
  for ((waited = 0; waited < 1200; waited++)); do
    [ "$(cat "$scratch"/now.* "$scratch"/answers.* 2>/dev/null | grep -cF '{"rc":0,"out":{"changed":')" -ge "$clients" ] &&
      [ "$(updates_taken)" -ge "$updates_before" ] && break
    sleep 0.1
  done
  [ "$waited" -lt 1200 ] || fail "stop $n: the clients got no answers ($(updates_taken) engine updates taken)"
  sleep "$delay"
  taken_before=$(updates_taken)
  t0=$(date +%s%N)
  case $target in
    worker) kill -TERM "$worker" ;;
    monitor) kill -TERM "$monitor" ;;
    ctl) timeout "$(zv_load_bound 60)" "$zvamctl" -s "$sock" stop >"$scratch/stop.out" 2>&1 ||
      fail "stop $n: zvamctl stop: $(cat "$scratch/stop.out")" ;;
  esac
  zv_wait_gone "$monitor" 30 || fail "stop $n ($target): the monitor still runs"
  zv_wait_gone "$worker" 10 || fail "stop $n ($target): the worker still runs"
  t1=$(date +%s%N)
  took=$(((t1 - t0) / 1000000))
  monitor=""
  touch "$scratch/clients.end"
  for i in "${pids[@]}"; do
    wait "$i" 2>/dev/null || true
  done
  real_bg=("${real_bg[@]:0:bg}") # waited for: nothing to end at exit

  grep -aqF "[zv_am-M/2] | [DAEMON] Child process exited with status 0 " "$log" ||
    fail "stop $n ($target): the worker did not end with status 0: $(grep -aF 'Child process' "$log")"
  ! grep -aqF "[DAEMON] Child process terminated by signal" "$log" ||
    fail "stop $n ($target): the worker was ended by a signal"
  ! grep -aqF "[DAEMON] Restart child process" "$log" || fail "stop $n ($target): the monitor restarted it"
  # (the log may have been rotated since the worker's fork)
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" -le 1 ] ||
    fail "stop $n ($target): the monitor started another worker"
  ! grep -aqF "[MainExit] << main_exit" "$log" || fail "stop $n ($target): the worker ended by its count-down"
  # no command thread left behind: none is inside a call that does not return, and each
  # one queued when the stop began was answered (its client was not cut without a word)
  # (threads outside the daemon's commands that a busy machine kept past the first wait
  # are waited for once more: said, not failed)
  grep -aF "command server waits once more for" "$log" || true
  ! grep -aF "command threads still running" "$log" ||
    fail "stop $n ($target): the command server left threads behind (above)"
  ! grep -aF "Threads are still inside stopped modules" "$log" ||
    fail "stop $n ($target): the worker ended without its exit handlers (above)"
  grep -aqF "[MODULE] Stop all modules done" "$log" || fail "stop $n ($target): no stop of the modules"
  grep -aqF "[OSSL] cleanup done" "$log" || fail "stop $n ($target): the worker did not end its clean-up"
  # nothing of a module's load or start after the stop of all modules
  stopped_at=$({ grep -m 1 -anF "[MODULE] Stop all modules done" "$log" || true; } | cut -d: -f1)
  ! tail -n "+$stopped_at" "$log" | grep -aE '\[MODULE\] (Load|Start) module .* successfully' ||
    fail "stop $n ($target): a module was loaded or started after the stop of all modules"
  # engine updates: no reload begins once the stop is asked (the stop command's or the
  # signal's line comes after the module manager knows it), so the stop waits for none
  # of those queued before it; the worker ends within its stop's bound (the count-down
  # of 5 s and the exit, scaled by the load), not after the reloads asked for
  if [ "$updaters" -gt 0 ]; then
    # this stop's log, rotated parts first (zv_am-01.log the newest)
    find "$(dirname "$log")" -maxdepth 1 -name 'zv_am-[0-9]*.log' -newer "$scratch/stop.begin" -print |
      LC_ALL=C sort -r | xargs -r cat >"$scratch/stop.log"
    cat "$log" >>"$scratch/stop.log"
    asked_at=$(awk '/\[CmdHandler\] Stop IPC channel, KESP is going to shutdown|\] \| shutdown process \| / { print NR; exit }' \
      "$scratch/stop.log")
    [ -n "$asked_at" ] || fail "stop $n ($target): no line of the stop being asked"
    begun=$(tail -n "+$asked_at" "$scratch/stop.log" | grep -acF "event is received. reload module" || true)
    not_run=$(tail -n "+$asked_at" "$scratch/stop.log" | grep -acF "not run: the daemon is stopping" || true)
    not_run_all=$((not_run_all + not_run))
    [ "$begun" -eq "$not_run" ] ||
      fail "stop $n ($target): $((begun - not_run)) engine reloads ran after the stop was asked" \
        "($taken_before updates taken before it, the stop took $took ms)"
    if [ "$updates_before" -gt 0 ]; then
      bound=$(zv_load_bound 8)
      [ "$took" -le $((bound * 1000)) ] ||
        fail "stop $n ($target): the worker ended $took ms after the stop ($bound s allowed)"
    fi
  fi
  # every answer is one of those a stop allows: taken (a configuration, an engine update),
  # refused with the daemon's words, or none (the connection closed, or refused, as the
  # daemon ended)
  cat "$scratch"/answers.* >"$scratch/answers"
  grep -qF '{"rc":0,"out":{"changed":' "$scratch/answers" || fail "stop $n ($target): no configuration was taken"
  ok='^(\{"rc":0,"out":\{"changed":.*|\{"rc":0,"out":\{\}\}|\{"rc":-1,"error":"(the daemon is stopping|busy: try again)"\}|closed|zv_channel_load: connect: .*)$'
  for ((i = 1; i <= clients + updaters; i++)); do
    cat "$scratch/answers.$i" 2>/dev/null
  done | { ! grep -avE "$ok"; } || fail "stop $n ($target): an answer a stop does not give (above)"
  # the stored configuration is one that was taken, or one whose answer never came
  stored=$({ grep -m 1 -o '"MaxQuarantinedFileSizeB":[0-9]*' "$store" || true; } | head -n 1 | cut -d: -f2)
  [ -n "$stored" ] || fail "stop $n ($target): no global configuration stored: $(cat "$store")"
  if [ "$stored" != 1048576 ]; then
    answer=$(grep -h "^$stored " "$scratch"/pairs.*) ||
      fail "stop $n ($target): the stored value $stored was never sent"
    answer=${answer#"$stored "}
    case $answer in
      '{"rc":-1,'*) fail "stop $n ($target): the store keeps configuration $stored, answered $answer" ;;
    esac
  fi
  folders >"$scratch/folders.after"
  diff "$scratch/folders.before" "$scratch/folders.after" >&2 ||
    fail "stop $n ($target): folders appeared in or went from the working folder (above)"
  echo "stop $n ($target after ${delay}s): $(grep -c . "$scratch/answers") answers:" \
    "$(grep -c '^{"rc":0,' "$scratch/answers") taken," \
    "$(grep -c 'the daemon is stopping' "$scratch/answers") refused as the daemon stops," \
    "$(grep -c 'busy: try again' "$scratch/answers") refused as busy," \
    "$(grep -cE '^(closed|zv_channel_load: connect)' "$scratch/answers") without an answer;" \
    "stored: $stored${answer:+ (answered ${answer:0:40})}" \
    "${begun:+; $taken_before engine updates taken before the stop, $not_run reloads not run, gone after $took ms}"
}

runs=${ZV_STOP_RUNS:-1}
for ((r = 1; r <= runs; r++)); do
  stop_once "$r.1" worker 1.0
  stop_once "$r.2" monitor 1.3
  stop_once "$r.3" ctl 1.6
  stop_once "$r.4" worker 1.9
  stop_once "$r.5" monitor 1.1
  stop_once "$r.6" ctl 1.4
done
[ "$updates_before" -eq 0 ] || echo "engine reloads not run as the daemon stopped: $not_run_all"
echo "PASS $case_name"
