/* Shared between the producer side (kesp_log.cpp) and the log thread
 * (kesp_log_writer.cpp); not installed. */
#ifndef KESP_LOG_INTERNAL_H
#define KESP_LOG_INTERNAL_H

#include <stdint.h>

#include "kespcommon/kesp_log.h"

/* Pushed by kesp_log_fini to wake the log thread at once; never handled or freed. */
extern kesp_log_message kesp_log_wakeup;

/* Process id and platform thread id of the caller, cached (and reset after fork). */
uint32_t kesp_log_current_pid();
uint32_t kesp_log_current_tid();

/* Atomic increment of a counter that only grows (stops at INT32_MAX). */
void kesp_log_count_up(int *counter);

/* Current value of one of the message counters, which producers change atomically. */
static inline int kesp_log_counter(const int *counter)
{
    return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

/* Writes one framework line ("[zv_am/5] | ... | file:line:function") with kesp_log_log. */
#define KESP_LOG_SELF(file, fmt, ...)                                                       \
    kesp_log_log((file), "[zv_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, KESP_LOG_SRC_FILE, \
                 __LINE__, __func__)

#endif
