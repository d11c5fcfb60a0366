/* Test hooks of the stand-in scan engine (see src/platform/brenic/README.md).
 *
 * Environment, read at the first engine call and again by
 * brenic_standin_reload_environment():
 *   BRENIC_STANDIN_TRACE=path     one line per KX call appended to path:
 *                                 "function handle id value result"
 *   BRENIC_STANDIN_FAIL=rules     "Function=rc[@n],..." makes Function return rc, from its
 *                                 n-th call on (default 1), without doing anything
 *   BRENIC_STANDIN_VERSION=a.b.c.d  the version KXGetVersion answers
 * The calls below do the same from a test and win over the environment. */
#ifndef BRENIC_STANDIN_H
#define BRENIC_STANDIN_H

#include <stdint.h>

#ifndef BRENIC_API
#define BRENIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct RESOURCE;

/* Name, major type and level of the built-in test-file signature. */
#define BRENIC_STANDIN_EICAR_NAME "Eicar_test_file"
#define BRENIC_STANDIN_EICAR_MAJOR "Test_Virus"

/* Objects alive now. */
typedef struct brenic_standin_counters {
    int64_t engines;
    int64_t resources;
    int64_t pattern_sets; /* loaded pattern families and quorel lists, shared ones once */
} brenic_standin_counters;
BRENIC_API void brenic_standin_get_counters(brenic_standin_counters *counters);

/* function (a KX call's name) returns rc from its after-th call on (1: the next one);
 * rc 0 removes the rule. Returns 0, or -1 for a bad argument. */
BRENIC_API int brenic_standin_set_failure(const char *function, int rc, int after);
BRENIC_API void brenic_standin_clear_failures(void);
/* Tests only: while rc is negative, every KXResourceDataType call returns rc without
 * reading; 0 ends that. Returns the previous setting. (The same as a failure rule of
 * KXResourceDataType.) */
BRENIC_API int brenic_standin_fail_data_type(int rc);
/* "major.minor.revision.build", or none for the built-in version. Returns 0 or -1. */
BRENIC_API int brenic_standin_set_version(const char *text);
/* Trace file, or none / "" to stop tracing. */
BRENIC_API int brenic_standin_set_trace(const char *path);
/* Drops the settings above and reads the environment again. */
BRENIC_API void brenic_standin_reload_environment(void);
/* A resource over a copy of length bytes of data, as KXOpenResource would give for the
 * cleaned content of a file: read with KXLseekResource/KXReadResource (whose failures
 * are injectable as above), closed with KXCloseResource. */
BRENIC_API int brenic_standin_buffer_resource(const void *data, uint32_t length,
                                              struct RESOURCE **resource);

#ifdef __cplusplus
}
#endif

#endif
