#!/usr/bin/env bash
# timeout: 420
# The stop during global configurations (stop_during_config_global.sh) with 16 clients
# sending global configurations and 4 sending engine updates (each a reload of scan
# control, which asks for the configurations again), so that the stop comes while
# configurations wait on the order lock behind a replay or a configuration under way:
# each of them is answered (taken, or "the daemon is stopping" with nothing written), no
# command thread is left behind, and the worker ends by its orderly road.
case_name=stop_with_updates_queued
ZV_STOP_CLIENTS=${ZV_STOP_CLIENTS:-16}
ZV_STOP_UPDATERS=${ZV_STOP_UPDATERS:-4}
. "$(dirname "$0")/stop_during_config_global.sh"
