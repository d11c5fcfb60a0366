/* The on-demand scan module's io-plugin over local files, its private file record and
 * the module's kernel-hook entry points (stubs in this build).
 *
 * Every scan request gets a 96-byte heap copy of zva_rtscan_local_ioplugin whose private
 * pointer is the file's zva_scan_priv; the template has no cf_Free, so the request's deep
 * free releases the copy plainly and the record stays with the module
 * (zva_rtscan_release_scan_priv). */
#ifndef RTSCAN_IOPLUGIN_H
#define RTSCAN_IOPLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_scan_payload.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RESOURCE;

/* Kind of a file reached through the kernel hook. */
#define ZVA_SCAN_KIND_HOOK 1u
/* zva_scan_priv.flags: the file must not be unlinked (replace and delete refuse). */
#define ZVA_SCAN_FLAG_NO_UNLINK 0x8u
/* zva_scan_priv.flags: the file was read through a link a user can change (set by the
 * open): replace and delete refuse with ZVA_RTSCAN_ERR_MOVED. */
#define ZVA_SCAN_FLAG_USER_LINK 0x10u

/* Result codes of the plug-in. */
#define ZVA_RTSCAN_ERR_NOENT (-2)
#define ZVA_RTSCAN_ERR_NO_ROOM (-28)      /* too little room for the on-access record */
#define ZVA_RTSCAN_ERR_NO_ONACCESS (-54)  /* on-access attributes unavailable */
#define ZVA_RTSCAN_ERR_REWIND (-72)
#define ZVA_RTSCAN_ERR_NO_WRITE (-95)
#define ZVA_RTSCAN_ERR_READ_RES (-96)
#define ZVA_RTSCAN_ERR_WRITE (-97)
/* delete or replace refused: the name no longer leads to the opened file */
#define ZVA_RTSCAN_ERR_MOVED KX_IOPLUGIN_ERR_MOVED

/* Room the on-access record needs in a getattr_ex buffer. */
#define ZVA_RTSCAN_ONACCESS_ROOM 1048

/* The private file record of one scanned file (104 bytes). */
typedef struct zva_scan_priv {
    char *path;          /* full path (owned) */
    char *name;          /* entry name inside dirfd (owned) */
    int32_t fd;          /* read descriptor, -1 when not open (the lazy open sets it) */
    int32_t dirfd;       /* directory of the entry; negative: none, the path is used */
    uint8_t net_class;   /* 2 when the file lies on a network file system, else 0 */
    uint8_t flag2;       /* 0 */
    uint8_t flag3;       /* 1 */
    uint8_t pad;
    uint32_t kind;       /* ZVA_SCAN_KIND_HOOK, or the on-demand task's profile type */
    int32_t value;       /* the caller's int (1 from the traversal) */
    uint32_t flags;      /* ZVA_SCAN_FLAG_* */
    int32_t write_fd;    /* second, write-only descriptor, valid when write_fd_open */
    uint32_t write_fd_open;
    uint64_t read_end;   /* reads stop here: the file's size when fd was opened (a set-size
                          * through the plug-in moves it), valid when read_end_set */
    uint32_t read_end_set;
    uint32_t read_at_known; /* read_at holds fd's position (else asked at the next read) */
    uint64_t read_at;    /* fd's position as the plug-in's seeks, reads and writes left it */
    uint32_t reserved[6];
    void *data;          /* the traversal's directory reference or the hook's event */
} zva_scan_priv;

/* Option rtscan_hook_mode (default 0): with 0, records of kind 1 go through the hook. */
extern int rtscan_hook_mode;

/* The template every request copies. */
extern const KXIOPlugIn zva_rtscan_local_ioplugin;

/* Fills a record: copies of path and name, the descriptors, kind, the caller's two ints
 * (value and flags), the data pointer; the network class from the file system of path.
 * Returns 0, or -1 when a copy failed (the record then holds no text). */
KESP_API int zva_rtscan_init_scan_priv(zva_scan_priv *priv, const char *path, const char *name, int dirfd,
                                       int fd, int kind, int a, int b, void *data);
/* The same with the base type name of the file's file system already known (as
 * zva_platform_fs_base_type gives it); none: asked here. */
KESP_API int zva_rtscan_init_scan_priv_fs(zva_scan_priv *priv, const char *path, const char *name,
                                          int dirfd, int fd, int kind, int a, int b, void *data,
                                          const char *fstype);
/* The same with path and name lent, not copied: they stay the caller's and must live
 * as long as the record; the caller clears them before zva_rtscan_release_scan_priv.
 * opened, when given, is the status of fd the caller took after opening it (its size is
 * where reads stop); none: fd is asked. */
KESP_API int zva_rtscan_init_scan_priv_lent(zva_scan_priv *priv, char *path, char *name, int dirfd,
                                            int fd, int kind, int a, int b, void *data,
                                            const char *fstype, const struct stat *opened);
/* Closes the record's descriptors (not dirfd) and frees its texts; the record itself
 * stays the caller's. Accepts none. */
void zva_rtscan_release_scan_priv(zva_scan_priv *priv);
/* A fresh heap copy of the template over priv, or none. */
KXIOPlugIn *zva_rtscan_new_ioplugin(zva_scan_priv *priv);

int zva_rtscan_local_open(zva_scan_priv *priv);
int zva_rtscan_local_reopen(zva_scan_priv *priv);
int zva_rtscan_local_unlink(zva_scan_priv *priv);
int zva_rtscan_local_getsize(void *priv, int32_t *size);
int zva_rtscan_local_seek(void *priv, int64_t offset, int32_t *new_position, int whence);
int zva_rtscan_local_read(void *priv, char *buffer, uint32_t length, uint32_t *count);
int zva_rtscan_local_write(void *priv, char *buffer, uint32_t length, uint32_t *count);
int zva_rtscan_local_setsize(void *priv, int32_t size);
int zva_rtscan_local_replace(void *priv, void *resource);
int zva_rtscan_local_getattr_ex(void *priv, unsigned long kinds, void *buffer, int32_t *size);
int modify_local_file(zva_scan_priv *priv, struct RESOURCE *resource);
int replace_local_file(zva_scan_priv *priv, struct RESOURCE *resource);
int delete_local_file(zva_scan_priv *priv);

/* Kernel-hook entry points: stubs in this build (see rtscan_hook.cpp). */
int zva_rtscan_hook_getattr(zva_scan_priv *priv, struct stat *st);
int zva_rtscan_hook_getattr_onaccess(zva_scan_priv *priv, kesp_file_attr_onaccess *record);
int zva_rtscan_hook_truncate(zva_scan_priv *priv, uint64_t length);
int zva_rtscan_hook_reopen(zva_scan_priv *priv, int mode);
int zva_rtscan_hook_unlink(zva_scan_priv *priv);
int zva_rtscan_hook_load(void);
int zva_rtscan_hook_unload(void);
void zva_rtscan_handle_crash(void);
void zva_rtscan_handle_set_kernel_exclusion(kesp_event *event);
int zva_rtscan_handle_async_scan(kesp_event *event);
void *rtscan_config_fn(void *argument);
void *rtscan_hook_fn(void *argument);
int zva_rtscan_handle_config(kesp_rtscan_config *config);
int zva_rtscan_handle_purge_cache(void);
int rtscan_handle_query_driver_status(void);
int zva_rtscan_handle_global_config(kesp_event *event);
int zva_rtscan_handle_vm_config(kesp_event *event);
int zva_rtscan_handle_reg_file_events(kesp_event *event);
int zva_rtscan_handle_disable_hook(void);

#ifdef __cplusplus
}
#endif

KESP_LAYOUT_ASSERT(sizeof(zva_scan_priv) == 104, "private file record size");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, fd) == 16, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, dirfd) == 20, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, net_class) == 24, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, kind) == 28, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, flags) == 36, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, data) == 96, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, read_end) == 48, "private file record layout");
KESP_LAYOUT_ASSERT(offsetof(zva_scan_priv, read_at) == 64, "private file record layout");

#endif
