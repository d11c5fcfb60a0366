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
 * A path a caller names (not one of the daemon's own) is walked from "/" one name at a
 * time first (kesp_file_open_way, below), so that no folder on the way is reached
 * through a symbolic link and a relative path never lands in the working folder.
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
/* Refusals of a walked path beside the errno values (above any errno). */
#define KESP_FILE_NOT_FULL_PATH 0x10001     /* not from "/", a "." or ".." name, or a
                                             * "/" at its end */
#define KESP_FILE_LINK_ON_WAY 0x10002       /* a name on the way is a symbolic link */
#define KESP_FILE_NOT_FOLDER_ON_WAY 0x10003 /* a name on the way is not a folder */
/* True for the errno values of a refusal (ELOOP, EINVAL, EMLINK) and the codes above. */
KESP_API int kesp_file_refused(int err);
/* What a refusal means, for log lines: "a symbolic link", "not a regular file",
 * "a file with more than one name", the words of the codes above, or strerror's
 * text. */
KESP_API const char *kesp_file_strerror(int err);

KESP_C_END

#ifdef __cplusplus
#include <sys/stat.h>

#include <string>
#include <vector>

/* A folder a walk from "/" opened: the path up to it ("/" first) and what fstat said of
 * it once open. */
struct kesp_file_way_folder {
    std::string path;
    struct stat st;
};

/* Where a walk from "/" stopped short of the folder it was to open. */
struct kesp_file_way_stop {
    std::string name; /* the name that could not be opened as a folder; empty when "/"
                       * itself or a folder opened could not be looked at */
    int err = 0;      /* open(2)'s errno there (ENOTDIR for a symbolic link too) */
    bool link = false; /* that name is a symbolic link */
};

/* Opens the folder that holds the last name of path, from "/" one name at a time, none
 * of them followed when it is a symbolic link. path is a full path: it starts with "/",
 * holds no "." or ".." name and does not end in "/" (empty names are skipped). Returns
 * 0 with *dir_fd (close-on-exec, the caller's to close) and *name, the last name, which
 * is not looked at; else, with nothing left open:
 *   KESP_FILE_NOT_FULL_PATH      path is not a full path (nothing opened);
 *   KESP_FILE_LINK_ON_WAY        a name on the way is a symbolic link (*stop says which);
 *   KESP_FILE_NOT_FOLDER_ON_WAY  a name on the way is neither folder nor link;
 *   another errno                why a folder could not be opened (ENOENT: it is not
 *                                there) or looked at.
 * With way, the folders opened are added to it, "/" first and *dir_fd's folder last. */
KESP_API int kesp_file_open_way(const std::string &path, int *dir_fd, std::string *name,
                                std::vector<kesp_file_way_folder> *way = nullptr,
                                kesp_file_way_stop *stop = nullptr);

/* The first folder of way (folders a walk opened, "/" first) that a user other than root
 * and owner can have put where it stands: its entry lies in a folder of another user, or
 * in one that others may write without the sticky bit, or, in a sticky folder others may
 * write, it is itself another user's (its owner renames it there). Its index (1 or more),
 * or 0 when no user but root and owner can rename a folder of way. */
KESP_API size_t kesp_file_way_renamable(const std::vector<kesp_file_way_folder> &way, uid_t owner);
#endif

#endif
