/* Helpers of the dispatcher tests: registering one entry and making an event for the
 * dispatcher. Listeners (StandinModule), the dispatcher loaded through the module
 * manager (ManagedModuleOf), log capture and waiting come from the shared test support. */
#ifndef DISPATCHER_TEST_SUPPORT_H
#define DISPATCHER_TEST_SUPPORT_H

#include <stdint.h>

#include "event_dispatcher.h"
#include "kespcommon/kesp_dispatch.h"
#include "kesp_test_support.h"

/* Registers one entry for module through the client call. */
int RegisterOne(uint32_t module, int32_t type, int32_t priority, int32_t mode, int32_t flag = 0);

/* An event to the dispatcher; the caller releases it. */
struct _kesp_event *NewDispatchedEvent(uint32_t type, uint32_t result_type = UINT32_MAX);

#endif
