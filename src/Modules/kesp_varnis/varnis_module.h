/* The reputation module's front: its context and the rate-file payload. */
#ifndef VARNIS_MODULE_H
#define VARNIS_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

/* Payload of KESP_EVENT_VARNIS_RATE_FILE, laid out by the outside senders. */
#define VARNIS_GUID_SIZE 48
typedef struct kesp_varnis_file_rating {
    char guid[VARNIS_GUID_SIZE]; /* NUL-terminated; "0000-0000-0000" is this host */
    unsigned char sha1[20];
    unsigned char md5[16];
} kesp_varnis_file_rating;
static_assert(sizeof(kesp_varnis_file_rating) == 84, "rate-file payload");
static_assert(offsetof(kesp_varnis_file_rating, sha1) == 48, "rate-file payload");
static_assert(offsetof(kesp_varnis_file_rating, md5) == 68, "rate-file payload");

/* Longest reply text handed back. */
#define VARNIS_REPLY_MAX 4095

/* Module context: stopping is 1 once the module was told to stop (notify_stop, stop,
 * a failed start) and 0 after a successful start. Written from the module thread
 * while event threads read it, so it is atomic. */
typedef struct varnis_module_ctx {
    std::atomic<int32_t> stopping;
} varnis_module_ctx;

#endif
