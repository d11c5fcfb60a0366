/* File helpers shared by the io-plugins of the scan task modules: writing cleaned
 * content back over a scanned file, re-finding a file through its open descriptor, and
 * whole writes.
 *
 * A replace never removes the user's file before the new content exists: the cleaned
 * content goes into a new file in the same directory (created exclusively, never through
 * a link), is written in full, takes the kept owner, group and mode, is synced, and is
 * renamed over the entry. Any failure removes the new file and leaves the original as it
 * was. */
#ifndef SCANFILE_SCANFILE_H
#define SCANFILE_SCANFILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kespcommon/kesp_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RESOURCE;

/* Result codes of a write-back, shared by the plug-ins. */
#define SCANFILE_ERR_FAILED (-1)      /* a failed call */
#define SCANFILE_ERR_NOENT (-2)       /* unlink: the path no longer exists */
#define SCANFILE_ERR_REWIND (-72)     /* the resource cannot be rewound, the file not stat'ed */
#define SCANFILE_ERR_NO_WRITE (-95)   /* the file must not be unlinked or cannot be written */
#define SCANFILE_ERR_READ_RES (-96)   /* the cleaned resource cannot be read */
#define SCANFILE_ERR_WRITE (-97)      /* a write of cleaned content failed */

/* Block of a copy from a cleaned-content resource (a stack buffer, no allocation). */
#define SCANFILE_COPY_BLOCK 1024u
/* Longest path read back from /proc/self/fd, in bytes without the NUL. */
#define SCANFILE_FD_PATH_MAX 1023u

/* The file a write-back is about. */
typedef struct scanfile_target {
    int fd;            /* open descriptor of the file: its owner, group and mode are kept */
    int dirfd;         /* descriptor of the directory that holds entry, negative for none */
    const char *entry; /* name inside dirfd (used when dirfd is not negative) */
    const char *path;  /* full path: the entry when there is no dirfd, and the logs */
} scanfile_target;

/* Writes all of length bytes, looping over short writes and EINTR. 0, or -1 with errno. */
int scanfile_write_all(int fd, const void *data, size_t length);

/* The path descriptor fd stands for now ("/proc/self/fd/N"), NUL-terminated and cut to
 * size - 1 bytes. link, when given, receives the link name (32 bytes). Returns the
 * length, or -1 with errno (the link name is set either way). */
ssize_t scanfile_fd_path(int fd, char *path, size_t size, char link[32]);

/* Replaces the target's content by the cleaned content of resource, read with
 * KXLseekResource/KXReadResource. Returns 0 or SCANFILE_ERR_REWIND, _NO_WRITE,
 * _READ_RES, _WRITE; every failure is logged once and leaves the original untouched.
 * When the file left its path (no dirfd), the content lands at the path and the moved
 * file, found through the descriptor, is removed. */
int scanfile_replace(const scanfile_target *target, struct RESOURCE *resource);

/* Copies the whole resource (from its start) to fd through the write position, looping
 * over short writes. *written (optional) receives the bytes written. Returns 0,
 * SCANFILE_ERR_REWIND, _READ_RES or _WRITE, logged. */
int scanfile_copy_resource(struct RESOURCE *resource, int fd, uint64_t *written);

/* The io-plugins' attribute records from a stat of the scanned file: the stat record
 * whole, the basic record written field by field at `at` (its two gaps left as they were). */
void scanfile_fill_stat(kesp_file_attr_stat *r, const struct stat *st);
void scanfile_fill_basic(unsigned char *at, const struct stat *st);

#ifdef __cplusplus
}
#endif

#endif
