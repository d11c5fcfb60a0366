#!/usr/bin/env bash
# timeout: 300
# The whole daemon: four clients send global configurations (feature AM on, as
# `zvamctl config-global` does) one after another, and a SIGTERM, to the worker or to
# the monitor, comes while they run. The stop ends by its
# orderly road each time: no module is loaded or started once "Stop all modules done"
# is logged, the worker ends with status 0, the monitor starts no new worker, and
# every configuration is answered: taken, or refused with the daemon's words, or
# unanswered because the daemon has gone. Prints what the clients were answered.
. "$(dirname "$0")/../zv_am_real.sh"

real_setup
clients=4
requests=200

load=${ZV_CHANNEL_LOAD:?ZV_CHANNEL_LOAD names the load helper}
sock=$(zv_socket_file "$scratch")

# client N: global configurations one after another on a connection (a new one when
# it ends) until the flag file exists; each answer's line into $scratch/answers.N
client() {
  local n=$1
  while [ ! -e "$scratch/clients.end" ]; do
    timeout 60 "$load" "$sock" send <"$scratch/configs.in" >>"$scratch/answers.$n" 2>&1 || true
    sleep 0.1
  done
}

# stop_once N TARGET DELAY: a daemon with AM on, the clients started, SIGTERM to TARGET
# (worker or monitor) DELAY seconds later, then the checks.
stop_once() {
  local n=$1 target=$2 delay=$3 worker i pids=() stopped_at line
  : >"$log"
  rm -f "$scratch/clients.end" "$scratch"/answers.*
  real_start
  real_am_on
  if [ ! -e "$scratch/configs.in" ]; then
    line="{\"cmd\":\"am_set_global_config\",\"args\":{\"config\":$(tr -d '\n' <"$scratch/global_config.json")}}"
    for ((i = 0; i < requests; i++)); do printf '%s\n' "$line"; done >"$scratch/configs.in"
  fi
  worker=$(zv_last_worker "$log")
  [ -n "$worker" ] || fail "no worker"
  for ((i = 1; i <= clients; i++)); do
    client "$i" &
    pids+=($!)
    real_bg+=($!)
  done
  for ((i = 1; i <= clients; i++)); do
    zv_wait_for "$scratch/answers.$i" '{"rc":0,' 60 || fail "stop $n: client $i got no answer"
  done
  sleep "$delay"
  if [ "$target" = worker ]; then kill -TERM "$worker"; else kill -TERM "$monitor"; fi
  zv_wait_gone "$monitor" 30 || fail "stop $n ($target): the monitor still runs"
  zv_wait_gone "$worker" 10 || fail "stop $n ($target): the worker still runs"
  monitor=""
  touch "$scratch/clients.end"
  for i in "${pids[@]}"; do
    wait "$i" 2>/dev/null || true
  done

  grep -aqF "[zv_am-M/2] | [DAEMON] Child process exited with status 0 " "$log" ||
    fail "stop $n ($target): the worker did not end with status 0: $(grep -aF 'Child process' "$log")"
  ! grep -aqF "[DAEMON] Child process terminated by signal" "$log" ||
    fail "stop $n ($target): the worker was ended by a signal"
  ! grep -aqF "[DAEMON] Restart child process" "$log" || fail "stop $n ($target): the monitor restarted it"
  [ "$(zv_count "$log" "[DAEMON] fork child process ")" = 1 ] ||
    fail "stop $n ($target): the monitor started another worker"
  ! grep -aqF "[MainExit] << main_exit" "$log" || fail "stop $n ($target): the worker ended by its count-down"
  grep -aqF "[MODULE] Stop all modules done" "$log" || fail "stop $n ($target): no stop of the modules"
  grep -aqF "[OSSL] cleanup done" "$log" || fail "stop $n ($target): the worker did not end its clean-up"
  # nothing of a module's load or start after the stop of all modules
  stopped_at=$(grep -anF "[MODULE] Stop all modules done" "$log" | head -n 1 | cut -d: -f1)
  ! tail -n "+$stopped_at" "$log" | grep -aE '\[MODULE\] (Load|Start) module .* successfully' ||
    fail "stop $n ($target): a module was loaded or started after the stop of all modules"
  # every answer is one of those a stop allows: taken, refused with the daemon's words,
  # or none (the connection closed, or refused, as the daemon ended)
  cat "$scratch"/answers.* >"$scratch/answers"
  grep -qF '{"rc":0,"out":{"changed":' "$scratch/answers" || fail "stop $n ($target): no configuration was taken"
  ! grep -avE '^(\{"rc":0,"out":\{"changed":.*|\{"rc":-1,"error":"(the daemon is stopping|busy: try again)"\}|closed|zv_channel_load: connect: .*)$' \
    "$scratch/answers" || fail "stop $n ($target): an answer a stop does not give (above)"
  echo "stop $n ($target after ${delay}s): $(grep -c . "$scratch/answers") answers:" \
    "$(grep -c '^{"rc":0,' "$scratch/answers") taken," \
    "$(grep -c 'the daemon is stopping' "$scratch/answers") refused as the daemon stops," \
    "$(grep -c 'busy: try again' "$scratch/answers") refused as busy," \
    "$(grep -cE '^(closed|zv_channel_load: connect)' "$scratch/answers") without an answer"
}

runs=${ZV_STOP_RUNS:-1}
for ((r = 1; r <= runs; r++)); do
  stop_once "$r.1" worker 1.0
  stop_once "$r.2" monitor 1.3
  stop_once "$r.3" worker 1.6
  stop_once "$r.4" monitor 1.9
done
echo "PASS $case_name"
