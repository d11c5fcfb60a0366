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
#define SCANFILE_ERR_MOVED KX_IOPLUGIN_ERR_MOVED /* the name names another file, or a link
                                                   lies on the way: nothing was touched */
#define SCANFILE_ERR_CHANGED KX_IOPLUGIN_ERR_CHANGED /* replace: the file was written while
                                                       the new content was made: kept */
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

/* Reads of a scanned file stop at its size when it was opened (the plug-in's read end):
 * a file that grows while it is scanned, hashed or copied is read no further than it was
 * then (the daemon's own set-size and writes through the plug-in move the end).
 * scanfile_read_end gives fd's size now (0, or -1 with errno).
 *
 * The cap costs no system call of its own: the plug-in keeps fd's position (*at, valid
 * when *at_known) as its own seeks, reads and writes move it, and compares it with the
 * end. scanfile_read_kept reads at most length bytes at fd's position and none at or
 * past end (0 there), EINTR retried, else as read(2); it moves *at by what it read, and
 * asks fd for its position only when the plug-in does not know it. */
int scanfile_read_end(int fd, uint64_t *end);
ssize_t scanfile_read_kept(int fd, void *buffer, size_t length, uint64_t end, uint64_t *at,
                           uint32_t *at_known);
/* After the plug-in's own seek of fd: position is where it went (negative: the seek
 * failed or was undone, the position is asked again at the next read). */
void scanfile_read_moved(uint64_t *at, uint32_t *at_known, off_t position);
/* After the daemon's own write of written bytes through fd at its position (which the
 * write moved on): the position moves on, and an end before it moves to it. */
void scanfile_read_wrote(int fd, uint64_t *end, uint64_t *at, uint32_t *at_known,
                         size_t written);

/* The path descriptor fd stands for now ("/proc/self/fd/N"), NUL-terminated and cut to
 * size - 1 bytes. link, when given, receives the link name (32 bytes). Returns the
 * length, or -1 with errno (the link name is set either way). */
ssize_t scanfile_fd_path(int fd, char *path, size_t size, char link[32]);

/* Opens the folder that holds path's last component, one component at a time from "/"
 * (from the working folder for a relative path), never following a link; "." and ".."
 * components are refused. 0 with *dirfd (the caller closes it) and the last component
 * in name (size bytes), or -1 with errno: ELOOP or ENOTDIR when a link or a non-folder
 * lies on the way, ENAMETOOLONG, EINVAL, or the failed open's own. */
int scanfile_open_parent(const char *path, int *dirfd, char *name, size_t size);

/* Ways of scanfile_open_regular. */
#define SCANFILE_OPEN_TRUSTED_LINKS 0u /* only links no user but root can make or change */
#define SCANFILE_OPEN_READ_THROUGH 1u  /* a user's link too, for reading only (*user_link) */
/* Links followed on one walk before it fails with ELOOP (the kernel's own limit). */
#define SCANFILE_LINKS_MAX 40

/* Opens the folder that holds path's last component, from "/" one component at a time
 * (a relative path from the working folder), following a link on the way only when no
 * user but root can make or change it: the link is root's and lies in a folder that is
 * root's and writable by neither group nor others (a linked /home). "." is skipped and
 * ".." goes up from the folder reached. reached (reached_size bytes, optional) receives
 * the path as reached: the folders actually walked, no link in it, and the last
 * component. 0 with *dirfd and name (size bytes), or -1 with errno: ELOOP when a user's
 * link lies on the way (or too many links), ENOTDIR, ENAMETOOLONG, EINVAL, or the failed
 * call's own. */
int scanfile_open_parent_trusted(const char *path, int *dirfd, char *name, size_t size,
                                 char *reached, size_t reached_size);

/* Opens the regular file at path for a scan: its folder walked as
 * scanfile_open_parent_trusted does, the file itself never through a link, never
 * blocking, and checked on the descriptor to be what the walk found. With
 * SCANFILE_OPEN_READ_THROUGH a link a user can make or change is followed too: the file
 * may be read, *user_link is set to 1, and the file must never be acted on (reached is
 * then the path as given). Else *user_link (optional) is 0 and reached (optional) holds
 * the path as reached, which names the file without any link. The descriptor, or a
 * negative error number: -ELOOP for a link at the end, a user's link on the way without
 * READ_THROUGH or too many links, -EISDIR for a folder, -EINVAL for another kind of
 * file, -EAGAIN when the file changed while it was opened, -ENAMETOOLONG when the
 * reached path does not fit, else the failed call's -errno (-ENOENT: no such path). */
int scanfile_open_regular(const char *path, unsigned how, char *reached, size_t reached_size,
                          int *user_link);

/* Is name inside dirfd, not followed, still the file described by was (device and
 * inode)? 0 yes, SCANFILE_ERR_NOENT when nothing has the name, SCANFILE_ERR_MOVED when
 * another file (or a link) has it, -1 with errno when it cannot be examined. */
int scanfile_check_entry(int dirfd, const char *name, const struct stat *was);

/* Removes name from dirfd when it still names the file open as fd: checked with
 * fstatat(AT_SYMLINK_NOFOLLOW) right before unlinkat. Returns 0, SCANFILE_ERR_NOENT,
 * SCANFILE_ERR_MOVED (logged "unlink(%s) refused: ...", nothing removed) or -1 (errno
 * kept). path names the file in the logs. A window between the check and the unlinkat
 * remains: a rename into the name at that very moment is not seen. A removal is synced
 * (the folder's fsync) before 0 is returned. */
int scanfile_unlink_checked(int dirfd, const char *name, int fd, const char *path);

/* Removes the file open as fd under path, reached with scanfile_open_parent and checked
 * as scanfile_unlink_checked does. When nothing has that name any more (or a folder on
 * the way is gone), the file is looked for where the descriptor says it is now
 * (/proc/self/fd) and removed there under the same checks. Returns 0,
 * SCANFILE_ERR_NOENT, SCANFILE_ERR_MOVED or -1; failures are logged with the texts
 * "unlink(%s) failed: %s(%d)" and "unlink(%s(org_path=%s)) failed: %s(%d)". */
int scanfile_unlink_path_checked(const char *path, int fd);

/* Replaces the target's content by the cleaned content of resource, read with
 * KXLseekResource/KXReadResource. Without a dirfd the folder is reached with
 * scanfile_open_parent. The rename over the entry happens only when the entry, checked
 * right before it, is still the file open as target->fd. Returns 0 or
 * SCANFILE_ERR_REWIND, _NO_WRITE, _READ_RES, _WRITE, _MOVED (a link on the way or
 * another file at the name: logged "replace(%s) refused: ...", nothing touched); every
 * failure is logged once and leaves the original untouched. When nothing has the name
 * any more, the content is linked in at the name (never over a file that appeared
 * there) and the moved file, found through the descriptor, is removed under the checks
 * of scanfile_unlink_path_checked. A file written meanwhile (its size, modification or
 * change time, taken from the descriptor at the start and again right before the rename,
 * differ) is kept: SCANFILE_ERR_CHANGED, logged "replace(%s) refused: the file was
 * written after it was copied", the new content removed. */
int scanfile_replace(const scanfile_target *target, struct RESOURCE *resource);

/* Tests only: called by scanfile_replace with "replace-rename" once the new content is
 * written, right before the file is checked and replaced. */
extern void (*scanfile_step_hook)(const char *step);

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
