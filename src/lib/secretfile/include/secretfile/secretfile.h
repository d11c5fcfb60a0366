/* The one reader of files that hold a secret: the content key, the reputation
 * settings (server and token), the rule compiler's input key.
 *
 * A secret file is read only when it is a regular file (a symbolic link is never
 * followed, a FIFO or device never read), owned by root or by the running user
 * (effective uid), without any permission bit for group or others, and not larger
 * than SECRETFILE_MAX_BYTES (nor than the caller's buffer). Nothing is ever created
 * or changed. The reader logs nothing itself, so that programs without the daemon's
 * log pipeline can use it: a refusal comes back as a code and one line of text for
 * the caller's log, which names the file and the reason and never holds any of the
 * file's content.
 *
 * A static library of position-independent code with no outside dependency: the
 * daemon framework links it and offers it to the modules (kesp_secret_file_read in
 * kespcommon/kesp_secret_file.h, which logs the line), and stand-alone programs link
 * it directly. */
#ifndef SECRETFILE_H
#define SECRETFILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest secret file, in bytes. */
#define SECRETFILE_MAX_BYTES 4096
/* Room for a reason line with a long path. */
#define SECRETFILE_REASON_SIZE 1280

/* Result codes. */
#define SECRETFILE_OK 0
#define SECRETFILE_ERR_ARGUMENT (-1) /* no path, no buffer or no length */
#define SECRETFILE_ERR_OPEN (-2)     /* cannot be opened (missing, no permission, ...) */
#define SECRETFILE_ERR_LINK (-3)     /* a symbolic link */
#define SECRETFILE_ERR_TYPE (-4)     /* not a regular file */
#define SECRETFILE_ERR_OWNER (-5)    /* owned by neither root nor the running user */
#define SECRETFILE_ERR_MODE (-6)     /* a permission bit for group or others */
#define SECRETFILE_ERR_SIZE (-7)     /* larger than allowed (or grew while read) */
#define SECRETFILE_ERR_READ (-8)     /* a read failed */

/* Reads the whole secret file at path into buffer (capacity bytes; the file may hold
 * at most the smaller of capacity and SECRETFILE_MAX_BYTES) and sets *length. label
 * names the file in the reason, lower-case ("content key file"). Returns
 * SECRETFILE_OK or a SECRETFILE_ERR_* code; on failure *length is 0, whatever was
 * read is wiped from buffer, and reason (when given, reason_size bytes) holds the
 * line to log, for example "Content key file /opt/zv_agent/zv_am.key refused: mode
 * 0644 gives access to group or others". */
int secretfile_read(const char *path, const char *label, unsigned char *buffer, size_t capacity,
                    size_t *length, char *reason, size_t reason_size);

/* Overwrites size bytes at data with zeros in a way the compiler keeps. */
void secretfile_wipe(void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
