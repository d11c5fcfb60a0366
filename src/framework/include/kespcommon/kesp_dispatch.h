/* Client side of the event dispatcher: listener registration, the request to log
 * the listener tables, the typed reply record that senders attach to dispatched
 * events, and the notify data the dispatcher sends after registrations change.
 *
 * A typed request: allocate the event, EventDispatchResultCreate(type), store it as
 * the event's result with EventDispatchResultFree as result free callback and
 * sizeof(EventDispatchResult) as result size, send synchronously, check
 * IsValidEventDispatchResult(result, type) and read the action and the body, then
 * release the event (which frees the result unless it was taken out). A receiver
 * checks IsValidEventDispatchResult before it writes into a result. */
#ifndef KESP_DISPATCH_H
#define KESP_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"

KESP_C_BEGIN

/* Listener order: lower values are delivered first. */
enum KESP_DISPATCH_PRIORITY {
    KESP_DISPATCH_PRIORITY_FIRST = 1,  /* the command handler's state-ready entry */
    KESP_DISPATCH_PRIORITY_NORMAL = 2, /* every other registration of the daemon */
    KESP_DISPATCH_PRIORITY_LAST = 3    /* the on-demand scan module's VM-configuration entry */
};

/* Which sends of an event type reach the listener. */
enum KESP_DISPATCH_MODE {
    KESP_DISPATCH_MODE_SYNC = 0,  /* synchronous events only */
    KESP_DISPATCH_MODE_ASYNC = 1, /* asynchronous events only */
    KESP_DISPATCH_MODE_BOTH = 2
};

/* Flag word of a listener; the daemon registers 0 everywhere. Bits 0 and 1 are
 * summarised in the notify data. */
enum KESP_DISPATCH_FLAG {
    KESP_DISPATCH_FLAG_NONE = 0,
    KESP_DISPATCH_FLAG_BIT0 = 1,
    KESP_DISPATCH_FLAG_BIT1 = 2
};

/* A listener's verdict in the action field of an EventDispatchResult; the
 * dispatcher turns 1, 2, 3, 4 into reply flags 1, 2, 4, 8, and 3 ends the delivery. */
enum KESP_DISPATCH_ACTION {
    KESP_DISPATCH_ACTION_NONE = 0,
    KESP_DISPATCH_ACTION_ALLOW = 1,
    KESP_DISPATCH_ACTION_ALLOW_NO_CACHE = 2, /* let pass without a verdict of scan control */
    KESP_DISPATCH_ACTION_DENY = 3,           /* ends the delivery to further listeners */
    KESP_DISPATCH_ACTION_FLAG = 4
};

#ifndef __cplusplus
typedef enum KESP_DISPATCH_PRIORITY KESP_DISPATCH_PRIORITY;
typedef enum KESP_DISPATCH_MODE KESP_DISPATCH_MODE;
typedef enum KESP_DISPATCH_FLAG KESP_DISPATCH_FLAG;
typedef enum KESP_DISPATCH_ACTION KESP_DISPATCH_ACTION;
#endif

/* Dispatch reply flags (the event's dispatch_flags) per verdict. */
#define KESP_DISPATCH_REPLY_ALLOW 0x1u
#define KESP_DISPATCH_REPLY_ALLOW_NO_CACHE 0x2u
#define KESP_DISPATCH_REPLY_DENY 0x4u
#define KESP_DISPATCH_REPLY_FLAG 0x8u

/* One registration entry; modules keep static tables of them. 16-byte stride. */
typedef struct KESPDispatchEventItem {
    int32_t event_type; /* KESP_EVENT_ID */
    int32_t priority;   /* KESP_DISPATCH_PRIORITY */
    int32_t mode;       /* KESP_DISPATCH_MODE */
    int32_t flag;       /* KESP_DISPATCH_FLAG */
} KESPDispatchEventItem;

/* Payload of KESP_EVENT_DISPATCHER_REGISTER_EX / UNREGISTER_EX (payload size 16). */
typedef struct KESPDispatchEventRequest {
    uint32_t module_id; /* the listener */
    uint32_t count;
    /* registration: KESPDispatchEventItem[count]; unregistration: int32_t[count] of
     * event types; may be null when count is 0 */
    void *items;
} KESPDispatchEventRequest;

/* Payload of KESP_EVENT_DISPATCHER_REGISTER (payload size 20). */
typedef struct KESPDispatchRegisterPayload {
    int32_t event_type;
    uint32_t module_id;
    int32_t priority;
    int32_t mode;
    int32_t flag;
} KESPDispatchRegisterPayload;

/* Payload of KESP_EVENT_DISPATCHER_UNREGISTER (payload size 4). */
typedef struct KESPDispatchUnregisterPayload {
    uint32_t module_id;
} KESPDispatchUnregisterPayload;

/* Result types of EventDispatchResult. */
#define KESP_DISPATCH_RESULT_TYPE_SCAN 1u
#define KESP_DISPATCH_RESULT_TYPE_QUERY_VM 5u
#define KESP_DISPATCH_RESULT_TYPE_METRICS 6u
/* Highest result type; 0, 2, 3 and 4 carry no body. */
#define KESP_DISPATCH_RESULT_TYPE_MAX 6u

/* The typed reply record. */
typedef struct EventDispatchResult {
    uint32_t action;    /* KESP_DISPATCH_ACTION written by a listener; 0 after creation */
    uint32_t type;      /* KESP_DISPATCH_RESULT_TYPE_* */
    uint32_t body_size; /* bytes of the body */
    void *body;         /* type-specific record, or null */
    kesp_free_func body_free; /* frees the body; null means free */
} EventDispatchResult;

/* Body of type 1: written by scan control with the action; read by the requester. */
typedef struct EventDispatchResultScan {
    int32_t scan_rc;   /* the result's scan status */
    int32_t cpu_limit; /* percent; 0 for real-time scans */
    int32_t scanned;   /* 1 when the engine tried the file */
} EventDispatchResultScan;

/* Body of type 5: nine values of a VM's scan status, preset by the sender. */
#define KESP_VM_STATUS_VALUES 9
typedef struct EventDispatchResultVmStatus {
    int32_t value[KESP_VM_STATUS_VALUES];
} EventDispatchResultVmStatus;

/* Delivery counters of one listener kind for one provider event type. */
typedef struct EventDispatcherMetricsSlot {
    uint64_t deliveries;
    uint64_t microseconds;
    uint64_t marked_deliveries;
    uint64_t marked_microseconds;
} EventDispatcherMetricsSlot;

/* Slots of one provider event type: AM, AC, IM, SENSOR, METAINV, BM, reputation, Total. */
#define KESP_DISPATCH_METRICS_SLOTS 8
typedef struct EventDispatcherPluginMetrics {
    EventDispatcherMetricsSlot slot[KESP_DISPATCH_METRICS_SLOTS];
} EventDispatcherPluginMetrics;

#define KESP_PROVIDER_FILE_BLOCKS 12
#define KESP_PROVIDER_PROC_BLOCKS 13 /* 0x119105 and 0x119106 have no block */
#define KESP_PROVIDER_NET_BLOCKS 4

typedef struct EventProviderFileMetrics {
    EventDispatcherMetricsSlot totals;
    EventDispatcherPluginMetrics block[KESP_PROVIDER_FILE_BLOCKS];
} EventProviderFileMetrics;

typedef struct EventProviderProcMetrics {
    EventDispatcherMetricsSlot totals;
    EventDispatcherPluginMetrics block[KESP_PROVIDER_PROC_BLOCKS];
} EventProviderProcMetrics;

typedef struct EventProviderNetMetrics {
    EventDispatcherMetricsSlot totals;
    EventDispatcherPluginMetrics block[KESP_PROVIDER_NET_BLOCKS];
} EventProviderNetMetrics;

/* The dispatcher's provider metrics of one send mode. */
typedef struct EventProviderMetrics {
    EventProviderFileMetrics file;
    EventProviderProcMetrics proc;
    EventProviderNetMetrics net;
} EventProviderMetrics;

/* Body of type 6: one flat block, zero-filled at creation, filled in place by every
 * module that answers KESP_EVENT_DISPATCHER_GET_METRICS and read by the command
 * handler. Nine pointer fields own heap blocks that the body's destructor frees;
 * the other regions belong to the modules that write them. */
#define KESP_DISPATCH_METRICS_SIZE 16776u
typedef struct EventDispatchResultMetrics {
    uint64_t am_counters[7];          /* 0: AM scan module, deferred-scan queue */
    uint8_t reserved_56[256];
    uint8_t MTODSEnabled;             /* 312: on-demand scan, multi-threaded scan on */
    uint8_t reserved_313[3];
    int32_t numOfThreadScanCount;     /* 316: its worker pool's maximum worker count */
    int32_t numOfnumOfQueuedTask;     /* 320: tasks waiting in that pool */
    int32_t numOfBypassScan;          /* 324: bypassed scans */
    uint64_t ods_counters[15];        /* 328 */
    char *owned_text_448;             /* 448: owned */
    char metainv_version[32];         /* 456: inventory engine version text */
    uint64_t metainv_counters[11];    /* 488 */
    char text_576[32];                /* 576 */
    uint64_t counters_608[13];        /* 608: 696 and 704 are the inventory engine's */
    char *sensor_metrics;             /* 712: owned */
    EventProviderMetrics provider_sync;  /* 720: the dispatcher, synchronous events */
    EventProviderMetrics provider_async; /* 8240: the dispatcher, asynchronous events */
    uint64_t module_counters[93];     /* 15760 */
    char *owned_text_16504;           /* 16504: owned */
    uint8_t reserved_16512[16];
    void *owned_16528;                /* 16528: owned */
    uint8_t reserved_16536[16];
    void *owned_16552;                /* 16552: owned */
    uint8_t reserved_16560[8];
    uint8_t flags_16568[4];           /* 16568 */
    char text_16572[172];             /* 16572 */
    char *top_scanned_files;          /* 16744: owned; scan control's top-N JSON text */
    char *owned_text_16752;           /* 16752: owned */
    char *owned_text_16760;           /* 16760: owned */
    void *owned_16768;                /* 16768: owned */
} EventDispatchResultMetrics;

/* Payload of KESP_EVENT_DISPATCHER_NOTIFY_EVENT. */
typedef struct EventDispatchNotifyItem {
    int32_t event_type;
    /* 1: a listener of mode 0; 2: one of mode 1; 3: both or one of mode 2; plus 4
     * when every listener of the type has flag bit 0 set */
    uint32_t mode_bits;
    uint32_t all_flag_bit1; /* 1 when every listener of the type has flag bit 1 set */
} EventDispatchNotifyItem;

typedef struct EventDispatchNotifyData {
    int32_t count;
    EventDispatchNotifyItem *items; /* count entries, owned */
} EventDispatchNotifyData;

/* Registers a table of listener entries for module_id with the dispatcher; the
 * items are only read during the call. 0, or -1 for a module ID of 0, a count of 0
 * or less, null items, or no event (nothing is sent then). */
KESP_API int KESPDispatchEventRegister(uint32_t module_id, int32_t count,
                                       KESPDispatchEventItem *items);
/* Removes module_id's entries for the listed types; count 0 with null types removes
 * all of them. -1 for a module ID of 0, a negative count, listed types without an
 * array, or no event. */
KESP_API int KESPDispatchEventUnregister(uint32_t module_id, int32_t count, int32_t *event_types);

/* Asks the dispatcher (asynchronously) to log its listener tables. */
KESP_API int EventDispatchDump(void);

/* A zero-filled result of the type; types 1, 5, 6 get a zero-filled body. Null when
 * out of memory or when the type is above KESP_DISPATCH_RESULT_TYPE_MAX. */
KESP_API EventDispatchResult *EventDispatchResultCreate(uint32_t type);
/* Frees the body (through its callback, else free), then the record; null is fine.
 * Usable as an event's result free callback. */
KESP_API void EventDispatchResultFree(void *result);
/* 1 when result is a result of the expected type with the body its type needs. */
KESP_API int IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type);
/* The metrics body's destructor: frees the owned pointer fields, then the body. */
KESP_API void EventDispatchResultMetricsFree(void *metrics);

KESP_API EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
/* Frees the items and the record; null is fine. The notify event's payload free. */
KESP_API void EventDispatchNotifyDataFree(void *data);

KESP_C_END

#ifdef __cplusplus
/* The older single-entry pair; their exported names carry the parameter types. */
KESP_API int EventDispatchRegister(KESP_MODULE_ID module_id, KESP_EVENT_ID event_type,
                                   KESP_DISPATCH_PRIORITY priority, KESP_DISPATCH_MODE mode,
                                   KESP_DISPATCH_FLAG flag);
KESP_API int EventDispatchUnregister(KESP_MODULE_ID module_id);
#endif

KESP_LAYOUT_ASSERT(sizeof(enum KESP_DISPATCH_PRIORITY) == 4, "32-bit enumeration");
KESP_LAYOUT_ASSERT(sizeof(enum KESP_DISPATCH_MODE) == 4, "32-bit enumeration");
KESP_LAYOUT_ASSERT(sizeof(enum KESP_DISPATCH_FLAG) == 4, "32-bit enumeration");
KESP_LAYOUT_ASSERT(sizeof(enum KESP_DISPATCH_ACTION) == 4, "32-bit enumeration");

KESP_LAYOUT_ASSERT(sizeof(KESPDispatchEventItem) == 16, "item stride");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchEventItem, priority) == 4, "item layout");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchEventItem, mode) == 8, "item layout");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchEventItem, flag) == 12, "item layout");

KESP_LAYOUT_ASSERT(sizeof(KESPDispatchEventRequest) == 16, "request payload size");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchEventRequest, count) == 4, "request layout");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchEventRequest, items) == 8, "request layout");
KESP_LAYOUT_ASSERT(sizeof(KESPDispatchRegisterPayload) == 20, "register payload size");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchRegisterPayload, module_id) == 4, "register layout");
KESP_LAYOUT_ASSERT(offsetof(KESPDispatchRegisterPayload, flag) == 16, "register layout");
KESP_LAYOUT_ASSERT(sizeof(KESPDispatchUnregisterPayload) == 4, "unregister payload size");

KESP_LAYOUT_ASSERT(sizeof(EventDispatchResult) == 32, "result record size");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResult, type) == 4, "result layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResult, body_size) == 8, "result layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResult, body) == 16, "result layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResult, body_free) == 24, "result layout");
KESP_LAYOUT_ASSERT(sizeof(EventDispatchResultScan) == 12, "type-1 body size");
KESP_LAYOUT_ASSERT(sizeof(EventDispatchResultVmStatus) == 36, "type-5 body size");

KESP_LAYOUT_ASSERT(sizeof(EventDispatcherPluginMetrics) == 256, "metrics block");
KESP_LAYOUT_ASSERT(sizeof(EventProviderFileMetrics) == 3104, "file family metrics");
KESP_LAYOUT_ASSERT(sizeof(EventProviderProcMetrics) == 3360, "process family metrics");
KESP_LAYOUT_ASSERT(sizeof(EventProviderNetMetrics) == 1056, "network family metrics");
KESP_LAYOUT_ASSERT(sizeof(EventProviderMetrics) == 7520, "provider metrics half");
KESP_LAYOUT_ASSERT(offsetof(EventProviderMetrics, proc) == 3104, "provider metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventProviderMetrics, net) == 6464, "provider metrics layout");

KESP_LAYOUT_ASSERT(sizeof(EventDispatchResultMetrics) == KESP_DISPATCH_METRICS_SIZE, "type-6 body");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, MTODSEnabled) == 312, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, numOfThreadScanCount) == 316, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, numOfnumOfQueuedTask) == 320, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, numOfBypassScan) == 324, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, ods_counters) == 328, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_text_448) == 448, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, metainv_version) == 456, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, metainv_counters) == 488, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, text_576) == 576, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, counters_608) == 608, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, sensor_metrics) == 712, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, provider_sync) == 720, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, provider_async) == 8240, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, module_counters) == 15760, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_text_16504) == 16504, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_16528) == 16528, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_16552) == 16552, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, flags_16568) == 16568, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, text_16572) == 16572, "metrics layout");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, top_scanned_files) == 16744, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_text_16752) == 16752, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_text_16760) == 16760, "metrics");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchResultMetrics, owned_16768) == 16768, "metrics layout");

KESP_LAYOUT_ASSERT(sizeof(EventDispatchNotifyItem) == 12, "notify item size");
KESP_LAYOUT_ASSERT(offsetof(EventDispatchNotifyData, items) == 8, "notify data layout");

#endif
