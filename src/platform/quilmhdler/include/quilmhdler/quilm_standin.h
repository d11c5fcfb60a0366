/* Test hooks of the stand-in cloud-scan handler library (src/platform/quilmhdler/README.md).
 *
 * While recording is on (quilm_standin_set_recording, off at load and after reset), every
 * call of the library is recorded in order with its result and the server configurations
 * and SSL options it was given are kept as copies; the last global configuration, user
 * agent, SSL options in use, scan mode and query are kept always. Answers come from a script: per call name ("QuilmSetScanMode=5"),
 * and per server URL for status checks. The script is set with the calls below or read
 * from the file named by QUILMHDLER_STANDIN_SCRIPT at the first call and again by
 * quilm_standin_reset(). */
#ifndef QUILM_STANDIN_H
#define QUILM_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#ifndef QUILM_API
#define QUILM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct _QUILM_GLOBAL_CONFIG_EX;
struct _QUILM_SERVER_CONFIG_EX;
struct _QUILM_SSL_OPTION;

/* Environment variable naming the script file. */
#define QUILM_STANDIN_SCRIPT_ENV "QUILMHDLER_STANDIN_SCRIPT"

/* Defaults the stand-in answers with. */
#define QUILM_STANDIN_STRUCT_SIZE 16552u
#define QUILM_STANDIN_STRUCT_VER 8u
#define QUILM_STANDIN_QUERY_TIMEOUT_MS 3000u

/* Forgets every call, copy, script line and setting (recording is off again); reads the
 * script file again. */
QUILM_API void quilm_standin_reset(void);
/* Reads script lines from text: "Call=rc" (every later call of Call answers rc;
 * rc 0 removes the line), "status URL rc detail" (status checks of that URL),
 * "version a.b.c.d", "bloom N", "timeout N", "errorstr fail". '#' starts a comment.
 * Returns 0, or the number of the first bad line (later lines are not read). */
QUILM_API int quilm_standin_script(const char *text);
/* The same for one call name. */
QUILM_API void quilm_standin_set_result(const char *call, int rc);
/* Status checks of url (UTF-8) answer rc with detail. */
QUILM_API void quilm_standin_set_status(const char *url, int rc, uint32_t detail);
/* One answer for the next status check of url not yet answered from this queue: the
 * answers pushed are given one per call, in order, before the set_status answer. */
QUILM_API void quilm_standin_push_status(const char *url, int rc, uint32_t detail);
/* Total check time every status check reports, in seconds (0 at reset). */
QUILM_API void quilm_standin_set_check_seconds(double seconds);
/* Each status check lasts this long in real time, outside the stand-in's lock (0 at
 * reset). */
QUILM_API void quilm_standin_set_check_delay_ms(unsigned ms);
/* Pattern information of every server: version at 0, size at 8, detail at 16 (without
 * it a server offers the local version, nothing newer). */
QUILM_API void quilm_standin_set_ptn_info(uint32_t version, double size, int32_t detail);
/* Answer of QuilmQuery for the next calls; its result pointer and length are set to a
 * fixed buffer of the stand-in when rc is 0. */
QUILM_API void quilm_standin_set_query(int32_t rc);

/* 1: from now on every call is recorded with its answer, and the server configurations
 * and SSL options given are kept as copies, until reset or 0. Off at load and after
 * reset: a program that never asks (the installed daemon) keeps nothing per call, so its
 * memory does not grow with the checks its cloud-scan client makes. */
QUILM_API void quilm_standin_set_recording(int on);

/* Calls recorded (while recording was on) since the last reset: count of all, or of one
 * name. */
QUILM_API size_t quilm_standin_call_count(const char *call);
/* Name of the index-th call (0 first), or none past the end. Stays valid until reset. */
QUILM_API const char *quilm_standin_call_name(size_t index);
/* Result the index-th call answered. */
QUILM_API int quilm_standin_call_result(size_t index);

/* Copy of the global configuration last given: 0, or -1 when none was given. */
QUILM_API int quilm_standin_last_global_config(struct _QUILM_GLOBAL_CONFIG_EX *out);
/* Copies of the server configurations (QuilmSetServerConfigEx and each status check)
 * and SSL options (QuilmSetSSLOptionsEx and each status check) given while recording,
 * in order: count, and 0 or -1 past the end. */
QUILM_API size_t quilm_standin_server_config_count(void);
QUILM_API int quilm_standin_server_config_at(size_t index, struct _QUILM_SERVER_CONFIG_EX *out);
QUILM_API size_t quilm_standin_ssl_options_count(void);
QUILM_API int quilm_standin_ssl_options_at(size_t index, struct _QUILM_SSL_OPTION *out);
/* The user agent in use, as UTF-8, or "" before any; valid until the next call. */
QUILM_API const char *quilm_standin_user_agent(void);
/* Scan mode set last (CLOUD_SCAN at load), initialised flag, purges. */
QUILM_API uint32_t quilm_standin_scan_mode(void);
QUILM_API int quilm_standin_initialized(void);
/* Arguments of the last QuilmQuery and QuilmFreeBucket calls. */
typedef struct quilm_standin_query {
    void *handle;
    uint32_t kind;
    const uint8_t *data;
    uint32_t length;
    uint8_t **result;
    uint32_t *result_length;
    uint32_t timeout_ms;
    void **bucket;
    void *freed_bucket;
} quilm_standin_query;
QUILM_API void quilm_standin_last_query(quilm_standin_query *out);

/* Fires one event through the registered event callback from a thread of the
 * stand-in and waits for that thread. 0, or -1 without a callback. */
QUILM_API int quilm_standin_fire_event(int32_t type, uint32_t param, int32_t version);
/* Asks the registered ask-update callback: its answer, or -1 without one. */
QUILM_API int quilm_standin_ask_update(int current, int offered);
/* Reports download progress through the registered update-progress callback. */
QUILM_API int quilm_standin_progress(double total, double downloaded);

#ifdef __cplusplus
}
#endif

#endif
