/* Files of the daemon's own folders (log, state, pid, health, dump, settings,
 * configuration, quarantine store and journal files). A name in those folders may have been replaced by someone else: a symbolic
 * link that would send a root write elsewhere, or a FIFO or device that would block
 * the opening thread for ever. These calls open only the regular file at the name:
 *   - a symbolic link at the name is not followed (errno ELOOP);
 *   - the open never waits for a FIFO's other end or a device (O_NONBLOCK, cleared
 *     again once the file is known to be regular);
 *   - anything but a regular file is refused (errno EINVAL), and so is, for writing,
 *     a file with more than one name, which a hard link planted at the name would
 *     have (errno EMLINK);
 *   - O_TRUNC is applied only after these checks;
 *   - the descriptor is close-on-exec.
 * Nothing is logged: callers log the refusal once with kesp_file_strerror(errno). */
#ifndef KESP_FILE_H
#define KESP_FILE_H

#include <stdio.h>
#include <sys/types.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Mode of a file these calls create, before the umask. */
#define KESP_FILE_MODE 0600

/* open(2) with the checks above; `mode` for a created file. -1 with errno. */
KESP_API int kesp_file_open(const char *path, int flags, mode_t mode);
/* The same for a name relative to the folder dir_fd (AT_FDCWD: the working folder). */
KESP_API int kesp_file_openat(int dir_fd, const char *name, int flags, mode_t mode);
/* fopen(3) with the checks above: modes "r", "w", "a" with an optional "+", and
 * "b", "e", "x" letters; a created file gets KESP_FILE_MODE. NULL with errno. */
KESP_API FILE *kesp_file_fopen(const char *path, const char *mode);
/* True for the errno values of a refusal (ELOOP, EINVAL, EMLINK). */
KESP_API int kesp_file_refused(int err);
/* What a refusal means, for log lines: "a symbolic link", "not a regular file",
 * "a file with more than one name", or strerror's text. */
KESP_API const char *kesp_file_strerror(int err);

KESP_C_END

#endif
