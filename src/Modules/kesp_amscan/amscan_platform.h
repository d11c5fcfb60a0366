/* The platform calls of the AM scan module, kept behind small functions. */
#ifndef KESP_AMSCAN_PLATFORM_H
#define KESP_AMSCAN_PLATFORM_H

#include <pthread.h>
#include <stdint.h>

/* Keeps this module's shared object loaded for the rest of the process (a later
 * dlclose leaves it mapped): for a worker that still runs its code after the module is
 * unloaded. 0, or -1 when it cannot be found or kept. */
int amscan_pin_module(void);

/* With mutex locked: waits on cond (made by kesp_clock_cond_init) until woken or until
 * deadline_ns on the real monotonic clock (amscan_real_mono_ns), whatever clock a test
 * installed: a stop's bound against a hang, which a test clock must not cut short.
 * ETIMEDOUT once the deadline has passed, else 0. */
uint64_t amscan_real_mono_ns(void);
int amscan_cond_wait_real(pthread_cond_t *cond, pthread_mutex_t *mutex, uint64_t deadline_ns);

#endif
