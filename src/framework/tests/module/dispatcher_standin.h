/* What the stand-in dispatcher module (ID 0x119000) recorded of the last event it
 * received; shared by the module and the tests that load it. */
#ifndef KESP_DISPATCHER_STANDIN_H
#define KESP_DISPATCHER_STANDIN_H

#include <stdint.h>

#define STANDIN_MAX_ITEMS 16

struct StandinRecord {
    uint32_t target;
    uint32_t source;
    uint32_t type;
    uint32_t sync;
    uint64_t payload_size;
    bool payload_present;
    bool payload_free_set;
    /* register-ex / unregister-ex request, copied while the sender's stack holds it */
    uint32_t request_module_id;
    uint32_t request_count;
    bool request_items_present;
    uint8_t items[STANDIN_MAX_ITEMS * 16]; /* entries or event types, as sent */
    /* single-entry payloads, as sent */
    uint8_t raw[20];
};

/* Exported by the stand-in in addition to the accessors every test module has. */
typedef void (*standin_last_func)(StandinRecord *out);

/* Answer the stand-in writes into a valid type-1 result of any event it receives. */
#define STANDIN_SCAN_ACTION 3u
#define STANDIN_SCAN_RC 2
#define STANDIN_CPU_LIMIT 50
#define STANDIN_SCANNED 1

#endif
