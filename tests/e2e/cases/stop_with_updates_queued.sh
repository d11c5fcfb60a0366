#!/usr/bin/env bash
# timeout: 420
# The stop during global configurations (stop_during_config_global.sh) with 16 clients
# sending global configurations and 8 sending engine updates (each a reload of scan
# control, which asks for the configurations again), 50 one after another on each
# connection, so that the stop comes while configurations wait on the order lock behind a
# replay or a configuration under way, and after 2,000 engine updates were answered
# (each asked for a reload on the worker's main loop): each client is answered (taken, or
# "the daemon is stopping" with nothing written), no command thread is left behind, the
# worker ends by its orderly road within its stop's bound, and no reload begins once the
# stop is asked (those queued before it are "not run: the daemon is stopping").
case_name=stop_with_updates_queued
ZV_STOP_CLIENTS=${ZV_STOP_CLIENTS:-16}
ZV_STOP_UPDATERS=${ZV_STOP_UPDATERS:-8}
ZV_STOP_UPDATES=${ZV_STOP_UPDATES:-50}
ZV_STOP_UPDATES_BEFORE=${ZV_STOP_UPDATES_BEFORE:-2000}
. "$(dirname "$0")/stop_during_config_global.sh"
