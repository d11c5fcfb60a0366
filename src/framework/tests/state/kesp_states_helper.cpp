/* Stand-in processes for the shared-memory state tests, started by fork/exec:
 *   kesp_states_helper worker REASON   worker start, optional restart reason, shutdown
 *   kesp_states_helper worker-cache    worker start, one add and two lookups, shutdown
 *   kesp_states_helper tool            statistics option: print the states (mask 0)
 * Exit status 0 when every step succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_states.h"
#include "kespcommon/scancache.h"

namespace {

bool start_worker(KESPStates *states)
{
    states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
    states->SetWorkingFolder("/var/opt/zv_agent/am/");
    return states->InitStates();
}

void stop_worker(KESPStates *states)
{
    scancache_flush_all();
    states->DeinitStates();
}

int cache_round()
{
    scancache_vm_cfg_set("vm-helper", SCANCACHE_AM, 1, 1, "id");
    scancache_policy_set(1, 1, 3600, 0, nullptr, nullptr);
    kesp_file_attr_basic attr;
    memset(&attr, 0, sizeof(attr));
    attr.size = 1;
    scancache_add("vm-helper", SCANCACHE_AM, "/helper", 5, &attr, nullptr, 0, nullptr, 0);
    int hit = scancache_get("vm-helper", SCANCACHE_AM, "/helper", &attr, nullptr, 0, nullptr,
                            nullptr);
    int miss = scancache_get("vm-helper", SCANCACHE_AM, "/absent", &attr, nullptr, 0, nullptr,
                             nullptr);
    return hit == 1 && miss == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s worker REASON | worker-cache | tool\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "tool") == 0)
        KESP_LOG_MASK_SET(0); /* the tool prints whatever the mask says */
    KESPStates *states = KESPStates::GetInstance();
    if (strcmp(argv[1], "worker") == 0 && argc == 3) {
        if (!start_worker(states))
            return 1;
        bool ok = states->SetRestartReason((KESP_RESTART_REASON)strtoul(argv[2], nullptr, 10));
        stop_worker(states);
        return ok ? 0 : 1;
    }
    if (strcmp(argv[1], "worker-cache") == 0) {
        if (!start_worker(states))
            return 1;
        int status = cache_round();
        stop_worker(states);
        /* After the states are gone the caches write nowhere. */
        status |= cache_round();
        return status;
    }
    if (strcmp(argv[1], "tool") == 0) {
        states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
        states->SetWorkingFolder("/nowhere");
        if (!states->InitSharedMem())
            return 1;
        states->PrintStates();
        states->DeinitSharedMem();
        return 0;
    }
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
}
