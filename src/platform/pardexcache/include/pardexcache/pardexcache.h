/* libpardexcache: stand-in for the outside de-duplication library of quarantine copies.
 *
 * One small index file, "pardex.idx", in each quarantine folder remembers which object
 * (SHA-1 of the content, SHA-1 of the path) is stored under which copy name and when it
 * was last reported. query_copy_file answers whether the caller should store a copy.
 * Copy names are 40 hexadecimal digits (never a "/" or a "."), so they never meet the
 * index file or the ".qtn"/".inf" files beside them. An entry whose "<name>.qtn" is gone
 * from the folder counts as not stored: a failed store never hides an object. */
#ifndef PARDEXCACHE_H
#define PARDEXCACHE_H

#include <stdint.h>
#include <time.h>

#define PARDEX_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of query_copy_file. */
#define PARDEX_STATUS_HIT 0x20000002u          /* stored and fresh: nothing to do */
#define PARDEX_STATUS_EXPIRED 0x20000003u      /* stored, time to live over: name filled */
#define PARDEX_STATUS_MISS 0xE0000001u         /* not stored: name filled, store it there */
#define PARDEX_STATUS_BAD_PARAMETER 0xE0000002u /* a missing argument, a short name buffer */
#define PARDEX_STATUS_IO 0xE0000003u           /* the index could not be read or written */

/* Index file in the folder. */
#define PARDEX_INDEX_NAME "pardex.idx"
/* Length of a copy name (without its NUL). */
#define PARDEX_COPY_NAME_LEN 40

/* folder: the quarantine folder with its trailing "/"; file_sha1, path_sha1: 20 bytes
 * each; level and virus_name are kept with the entry; ttl in seconds; name_size: the
 * capacity of name on entry (at least PARDEX_COPY_NAME_LEN + 1), the name's length on
 * return when a name is filled. An expired entry gets a new stamp (it is reported again);
 * a hit leaves the stamp alone, so an object seen often still expires. */
PARDEX_API uint32_t query_copy_file(const char *folder, const unsigned char *file_sha1,
                                    const unsigned char *path_sha1, int32_t level,
                                    const char *virus_name, uint64_t ttl, uint32_t *name_size,
                                    char *name);

/* Test hooks. A failure makes query_copy_file return status from its n-th call on
 * (1 = the next one), doing nothing; also read once from PARDEXCACHE_STANDIN_FAIL
 * ("0xE0000003[@n]"). set_time fixes the clock (seconds; 0 = the real clock). */
PARDEX_API void pardexcache_standin_set_failure(uint32_t status, int n);
PARDEX_API void pardexcache_standin_clear_failures(void);
PARDEX_API void pardexcache_standin_set_time(time_t now);
/* Calls of query_copy_file since the library was loaded. */
PARDEX_API unsigned long pardexcache_standin_calls(void);

#ifdef __cplusplus
}
#endif

#endif
