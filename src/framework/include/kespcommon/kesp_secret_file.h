/* Files that hold a secret, for the framework and the modules: the content key
 * (KESPPrefix::GetContentKeyFile), the reputation settings with the rating server
 * and its token (KESPPrefix::GetReputationSettingsFile, lines "server=" and
 * "token="), and any other.
 *
 * Every such file is read through kesp_secret_file_read and nothing else. It reads a
 * file only when it is a regular file (no symbolic link is followed, no FIFO or
 * device read), owned by root or the running user, without permission bits for
 * group or others, and at most KESP_SECRET_FILE_MAX_BYTES long (and no longer than
 * the caller's buffer); it never creates or changes a file. A refusal or failure is
 * logged once at error severity with the file's path and the reason, never with any
 * of its content; the caller wipes the buffer when it is done with the secret
 * (kesp_secret_wipe). Programs that link no deliverable use the same reader through
 * the secretfile library. */
#ifndef KESP_SECRET_FILE_H
#define KESP_SECRET_FILE_H

#include <stddef.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Largest secret file, in bytes. */
#define KESP_SECRET_FILE_MAX_BYTES 4096

/* Result codes. */
#define KESP_SECRET_OK 0
#define KESP_SECRET_ERR_ARGUMENT (-1) /* no path, buffer or length */
#define KESP_SECRET_ERR_OPEN (-2)     /* cannot be opened */
#define KESP_SECRET_ERR_LINK (-3)     /* a symbolic link */
#define KESP_SECRET_ERR_TYPE (-4)     /* not a regular file */
#define KESP_SECRET_ERR_OWNER (-5)    /* owned by neither root nor the running user */
#define KESP_SECRET_ERR_MODE (-6)     /* readable, writable or executable by group or others */
#define KESP_SECRET_ERR_SIZE (-7)     /* larger than allowed */
#define KESP_SECRET_ERR_READ (-8)     /* a read failed */

/* Reads the whole file at path into buffer (capacity bytes) and sets *length;
 * label names the file in the log line, lower-case ("reputation settings file").
 * KESP_SECRET_OK or a KESP_SECRET_ERR_* code (logged); on failure *length is 0 and
 * nothing of the file is left in buffer. */
KESP_API int kesp_secret_file_read(const char *path, const char *label, unsigned char *buffer,
                                   size_t capacity, size_t *length);
/* Overwrites size bytes at data with zeros in a way the compiler keeps. */
KESP_API void kesp_secret_wipe(void *data, size_t size);

KESP_C_END

#endif
