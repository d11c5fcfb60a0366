/* LOCAL STAND-IN, to be replaced by the project's secret-file reader (the static helper
 * library src/lib/secretfile, "secretfile/secretfile.h"). Same checks, same result
 * codes and the same arguments as its secretfile_read(); only the names carry a
 * zvc_ prefix so that both can be linked while the switch is made. The switch is one
 * include and one call in zvc_keyfile.cpp; this file and its .cpp then go. */
#ifndef ZVC_SECRETFILE_LOCAL_H
#define ZVC_SECRETFILE_LOCAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVC_SECRETFILE_MAX_BYTES 4096

enum {
    ZVC_SECRETFILE_OK = 0,
    ZVC_SECRETFILE_ERR_ARGUMENT = -1,
    ZVC_SECRETFILE_ERR_OPEN = -2,
    ZVC_SECRETFILE_ERR_LINK = -3,
    ZVC_SECRETFILE_ERR_TYPE = -4,
    ZVC_SECRETFILE_ERR_OWNER = -5,
    ZVC_SECRETFILE_ERR_MODE = -6,
    ZVC_SECRETFILE_ERR_SIZE = -7,
    ZVC_SECRETFILE_ERR_READ = -8,
};

/* Reads a whole secret file: a regular file (opened without following a link), owned
 * by root or the effective user, without any group or other permission bit, of at
 * most ZVC_SECRETFILE_MAX_BYTES and at most `capacity` bytes. `reason` gets one line
 * naming `label` and the path on a refusal, never the content. */
int zvc_secretfile_read(const char *path, const char *label, unsigned char *buffer, size_t capacity,
                        size_t *length, char *reason, size_t reason_size);

#ifdef __cplusplus
}
#endif

#endif
