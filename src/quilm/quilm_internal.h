/* Private helpers of the cloud-scan client: log tags and library-wide data. */
#ifndef QUILM_INTERNAL_H
#define QUILM_INTERNAL_H

#include <pthread.h>

#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_log.h"

/* Lines of the client carry "[QUILM] ", some "[Quilm] " or "[SCAN] ", a few no tag. */
#define QLOG(sev, fmt, ...) KESP_LOG(sev, "[QUILM] " fmt, ##__VA_ARGS__)
#define QLOG_Q(sev, fmt, ...) KESP_LOG(sev, "[Quilm] " fmt, ##__VA_ARGS__)
#define QLOG_SCAN(sev, fmt, ...) KESP_LOG(sev, "[SCAN] " fmt, ##__VA_ARGS__)
#define QLOG_RAW(sev, fmt, ...) KESP_LOG(sev, fmt, ##__VA_ARGS__)
/* An error trace naming the function that failed. */
#define QLOG_TRACE_ERR(name) QLOG(KESP_LOG_ERR, "ERROR %s()", name)

/* Serialises every hand-over of a server configuration to the handler library. */
extern pthread_mutex_t quilm_server_config_lock;

/* A text for %s that may be absent. */
static inline const char *quilm_text(const char *text) { return text != nullptr ? text : ""; }

/* Frees one server entry and its URL. */
void quilm_server_entry_free(quilm_server_entry *entry);

#endif
