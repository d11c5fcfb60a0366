/* Plain interface of the inventory engine library libzvinveng.
 *
 * Results are the unsigned ZVINV_STATUS_* codes of zvinv_types.h unless said
 * otherwise. Every function may be called from any thread; zvinv_init and
 * zvinv_deinit are not meant to run concurrently with each other. The engine reads
 * its settings from "zvinveng.ini" in the current directory at zvinv_init. */
#ifndef ZVINV_API_H
#define ZVINV_API_H

#include <stdbool.h>
#include <stdint.h>

#include "zvinveng/zvinv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Initialise with the two computing callbacks: 0, 101 already initialised,
 * 102 missing callback, or a cache's initialisation status. */
ZVINV_API uint32_t zvinv_init(const metadata_query_fptrs_s *fptrs);
/* Shut down, waiting briefly for queries still inside: 0, or 100 when not initialised. */
ZVINV_API uint32_t zvinv_deinit(void);
/* 101 when initialised, 100 when not. */
ZVINV_API uint32_t zvinv_get_status(void);
/* Answer one query from the caches, computing through the callbacks what they lack.
 * userData is handed unchanged to the callbacks. */
ZVINV_API uint32_t zvinv_query(metadata_input_s *metaIn, metadata_output_s *metaOut,
                               void *userData);
/* Copy the first min(length, sizeof(zvinv_metrics_s)) bytes of the metrics snapshot;
 * *copied receives the count. 3 for length 0 or a null copied, 1 for a null buffer. */
ZVINV_API uint32_t zvinv_get_metrics(zvinv_metrics_s *metrics, uint32_t length,
                                     uint32_t *copied);
ZVINV_API uint32_t zvinv_reset_metrics(void);
/* Log both caches' counters (DEBUG). */
ZVINV_API void zvinv_dump_metrics(void);
/* Empty one cache (ZVINV_CACHE_HASH or ZVINV_CACHE_FILE_TYPE); 3 for another type. */
ZVINV_API uint32_t zvinv_flush_cache(uint32_t cacheType);
/* Capacity 1..4096, anything else gives 4096; evicts at once. 3 for another type. */
ZVINV_API uint32_t zvinv_set_cache_capacity(uint32_t cacheType, uint32_t capacity);
/* Log the content of both caches (DEBUG). */
ZVINV_API void zvinv_dump_cache(void);
/* Store an answer in the hash cache from outside a query: 0, 2 or 3. */
ZVINV_API uint32_t zvinv_update_metadata(metadata_input_s *metaIn, metadata_output_s *metaOut);
/* Route the engine's log messages to a callback (for the life of the process):
 * 0, or 3 without a callback (the one in place stays). */
ZVINV_API uint32_t zvinv_register_log_cb(zvinv_log_cb_t callback);
ZVINV_API uint32_t zvinv_profiling_set_enable(bool enable);
/* 0, or 3 for a null destination. */
ZVINV_API uint32_t zvinv_profiling_get_enable(bool *enable);

/* The engine keeps no database: these always answer 312. */
ZVINV_API uint32_t zvinv_db_init(void);
ZVINV_API uint32_t zvinv_db_set_enable(bool enable);
ZVINV_API uint32_t zvinv_db_get_enable(void);
ZVINV_API uint32_t zvinv_db_get_status(void);

#ifdef __cplusplus
}
#endif

#endif
