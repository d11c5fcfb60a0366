/* Kept sends: an asynchronous send whose event comes back to the sending thread to be
 * freed. The sender keeps one reference of every event it sent this way on a list of
 * its own thread; once the handler's thread has let go (only the kept reference is
 * left), the sender's next kept send or collect releases it, so the payload and the
 * record are freed by the thread that allocated them. A burst of sends then takes no
 * allocator lock against the pool thread that handles them.
 *
 * For payloads whose free function (and whatever it calls) lives as long as the
 * process, e.g. the framework's own record frees: a kept event may be released after
 * the module that sent it stopped. The list is bounded: beyond kesp_event_kept_max
 * events the oldest one is let go at once (its last holder frees it, as without
 * keeping); the bound is above the default in-flight limit, so that a sender's
 * droppable events all fit. A thread's remaining events are let go when the thread
 * ends, and wait for its next kept send or collect until then. */
#ifndef KESP_EVENT_KEEP_H
#define KESP_EVENT_KEEP_H

#include "kespcommon/kesp_event.h"

KESP_C_BEGIN

/* Events one thread keeps at most (8192). */
KESP_API extern int kesp_event_kept_max;

/* send_kesp_event_async with one reference kept on the calling thread's list; first
 * collects what the list holds. The caller releases its own reference as after a
 * plain send. Returns what the send returned. */
KESP_API int kesp_event_send_async_kept(struct _kesp_event *event);
/* Releases the calling thread's kept events that nobody else holds any more, oldest
 * first, up to the first one still held. Returns how many were released. */
KESP_API int kesp_event_collect_kept(void);
/* Events on the calling thread's list. */
KESP_API int kesp_event_kept_count(void);

KESP_C_END

#endif
