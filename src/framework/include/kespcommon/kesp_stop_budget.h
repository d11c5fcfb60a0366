/* One time budget for the waits of one stop.
 *
 * The worker ends itself by its countdown (5 s after its shutdown begins, 20 s on the
 * virtual appliance) with _exit(1), which skips the release of the modules, the flush
 * of the scan caches, the end of the states and the log's end. So every wait on the way
 * from "stop" (or a feature change such as AM off) to the modules' release is bounded
 * here, in one place: the walk that stops modules opens a budget of
 * KESP_STOP_BUDGET_MS, and each wait of a module takes its share below from what is
 * left of it (kesp_stop_budget_wait_ms). The shares add up to less than the budget, and
 * the budget stays KESP_STOP_MARGIN_MS below the shortest countdown, so a stop whose
 * every wait runs out (a scan engine that hangs under every module at once) still ends
 * by the orderly road.
 *
 * Outside a walk (a module stopped by a test, or by its own code) a wait gets its whole
 * share. Times are on the replaceable monotonic clock (kesp_clock.h), so a test clock
 * decides when a share has run out.
 *
 *   share                                wait
 *   KESP_STOP_SHARE_AMSCAN_SYNC_MS       AM scan: synchronous scans still in the engine
 *   KESP_STOP_SHARE_AMSCAN_DEFERRED_MS   AM scan: deferred-scan workers
 *   KESP_STOP_SHARE_RTSCAN_MS            on-demand scan: the stopped walks and its pool, together
 *   KESP_STOP_SHARE_FULL_SCAN_MS         full scan: task workers
 *   KESP_STOP_SHARE_SCANCTRL_MS          scan control: scan objects still busy
 *   KESP_STOP_SHARE_METAINV_MS           metadata inventory: queries still running, then its
 *                                        credential lookup thread, together
 *   KESP_STOP_SHARE_DRAIN_MS             module manager: routed calls, each module
 *   KESP_STOP_SHARE_CHANNEL_MS           command handler: the command channel's threads
 *                                        (a configuration command writing its store)
 *   KESP_STOP_SHARE_CHANNEL_OUT_MS       command handler: those threads once more, the
 *                                        clients of those outside the daemon's commands
 *                                        cut (what is left is a busy processor's delay)
 *
 * A module whose wait runs out leaves its late workers what they use (the last one out
 * frees it) and is kept mapped; the process then ends without its exit handlers. */
#ifndef KESP_STOP_BUDGET_H
#define KESP_STOP_BUDGET_H

#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

#define KESP_STOP_BUDGET_MS 3000
/* What the budget leaves of the 5-s countdown: the release of the modules, the
 * health-check end, the cache flush, the states and the log's end. */
#define KESP_STOP_MARGIN_MS 2000

#define KESP_STOP_SHARE_AMSCAN_SYNC_MS 350
#define KESP_STOP_SHARE_AMSCAN_DEFERRED_MS 350
#define KESP_STOP_SHARE_RTSCAN_MS 350
#define KESP_STOP_SHARE_FULL_SCAN_MS 350
#define KESP_STOP_SHARE_SCANCTRL_MS 350
#define KESP_STOP_SHARE_METAINV_MS 200
#define KESP_STOP_SHARE_DRAIN_MS 80
#define KESP_STOP_SHARE_CHANNEL_MS 600
#define KESP_STOP_SHARE_CHANNEL_OUT_MS 300

/* Opens the budget of a stop walk: KESP_STOP_BUDGET_MS from now. Walks nest (a feature
 * reaction inside a shutdown): only the outermost one opens and closes the budget. */
KESP_API void kesp_stop_budget_begin(void);
/* Closes the walk opened by the matching kesp_stop_budget_begin. */
KESP_API void kesp_stop_budget_end(void);
/* 1 while a walk's budget is open. */
KESP_API int kesp_stop_budget_active(void);
/* How long a wait of the given share may last now: the share, or what is left of the
 * open budget when that is less (0 once it is used up). */
KESP_API uint64_t kesp_stop_budget_wait_ms(uint64_t share_ms);
/* The same as a deadline on the monotonic clock (kesp_clock_deadline_ns). */
KESP_API uint64_t kesp_stop_budget_deadline_ns(uint64_t share_ms);

KESP_C_END

#endif
