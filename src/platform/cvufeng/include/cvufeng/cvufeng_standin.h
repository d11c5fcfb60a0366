/* Control of the libcvufeng stand-in, for tests and benchmarks: what it answers and
 * what it recorded. A script file named by CVUFENG_STANDIN_SCRIPT is read at the
 * first call of the library (README.md); the calls below change the same settings.
 * Every call is safe while other threads use the client. */
#ifndef CVUFENG_STANDIN_H
#define CVUFENG_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Environment variable naming the script file. */
#define CVUFENG_SCRIPT_ENV "CVUFENG_STANDIN_SCRIPT"

/* Forgets the recordings and the log callbacks and restores every answer: all calls
 * succeed, version 1.0.0, reply "{}"; options are no longer recorded. */
KESP_API void cvufeng_standin_reset(void);
/* Reads a script file (key=value lines, README.md); 0, or -1 when it cannot be read
 * or a line is not understood (the settings read before it stay). */
KESP_API int cvufeng_standin_load_script(const char *path);
/* Applies one script line. 0 or -1. */
KESP_API int cvufeng_standin_apply(const char *line);

/* Answers. A rating takes the next result of the queue (count results), then the
 * default rating result. */
KESP_API void cvufeng_standin_set_rate_results(const int *results, int count);
KESP_API void cvufeng_standin_set_default_rate_result(int result);
KESP_API void cvufeng_standin_set_reply(const char *text);
/* Result of a call by its name ("CV_VR_initEng", "CV_UF_initHandle", ...), or of
 * CV_VR_setOption for one option id with "CV_VR_setOption:<id>". */
KESP_API int cvufeng_standin_set_result(const char *call, int result);
KESP_API void cvufeng_standin_set_version(int major, int minor, int build);
/* Each rating sleeps this long (0: none). */
KESP_API void cvufeng_standin_set_rate_delay_us(uint32_t microseconds);

/* Barrier: while held, every CV_VR_rateFileCtx waits inside until released. */
KESP_API void cvufeng_standin_hold_ratings(int hold);
/* Ratings waiting at the barrier now. */
KESP_API int cvufeng_standin_held_ratings(void);

/* Recordings. */
/* 1: from now on every CV_VR_setOption call is recorded with a copy of its value bytes,
 * until reset or 0. Off at load and after reset: a program that never asks (the
 * installed daemon, which sets the options again at every configuration) keeps none. */
KESP_API void cvufeng_standin_set_recording(int on);
/* Calls of CV_VR_setOption recorded while recording (successful or not). */
KESP_API int cvufeng_standin_option_count(void);
/* The n-th recorded option: id, and a copy of its bytes into buffer (capacity
 * bytes); the size set. -1 when there is no n-th. */
KESP_API int cvufeng_standin_option(int n, int *id, void *buffer, size_t capacity, size_t *size);
KESP_API void cvufeng_standin_clear_options(void);
/* Calls of any client function, by name. */
KESP_API int cvufeng_standin_calls(const char *call);
/* Handles: existing now, and created since the reset. */
KESP_API int cvufeng_standin_live_handles(void);
KESP_API int cvufeng_standin_created_handles(void);
/* The most handles that existed at once since the reset. */
KESP_API int cvufeng_standin_peak_handles(void);
/* Hash handles existing now. */
KESP_API int cvufeng_standin_live_hash_handles(void);
/* The last rating: GUID option of its handle, hash kinds in order ("1,0"), the
 * items ("clpid=x;tenantid=y"), into buffer. 0, or -1 with no rating so far. */
KESP_API int cvufeng_standin_last_guid(char *buffer, size_t capacity);
KESP_API int cvufeng_standin_last_hash_kinds(char *buffer, size_t capacity);
KESP_API int cvufeng_standin_last_items(char *buffer, size_t capacity);
/* The last rating's hash of a kind as upper-case hexadecimal, or -1. */
KESP_API int cvufeng_standin_last_hash(int kind, char *buffer, size_t capacity);
/* Logs through the registered callbacks of the rating (vr != 0) or context engine. */
KESP_API void cvufeng_standin_log(int vr, int level, const char *text);

KESP_C_END

#endif
