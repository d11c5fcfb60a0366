/* The AM scan module's io-plugin: a file opened read-only by path (or a descriptor
 * handed over), read, measured, stat'ed, deleted and replaced through the ten slots of
 * a KXIOPlugIn. Every request gets a plug-in of its own; cf_Free releases it. */
#ifndef AMSCAN_IOPLUGIN_H
#define AMSCAN_IOPLUGIN_H

#include <stdint.h>

#include "kespcommon/kesp_ioplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RESOURCE;

/* Result codes of the slots. */
#define AMSCAN_ERR_NOENT (-2)
#define AMSCAN_ERR_NO_ONACCESS (-54)
#define AMSCAN_ERR_REWIND (-72)
#define NO_SUPP_ERR (-91)
#define AMSCAN_ERR_CREATE (-95)
#define AMSCAN_ERR_READ_RES (-96)
#define AMSCAN_ERR_WRITE (-97)
#define AMSCAN_ERR_BAD_STATE (-99)
/* delete or replace refused: the name no longer leads to the opened file */
#define AMSCAN_ERR_MOVED KX_IOPLUGIN_ERR_MOVED

/* Private data of the plug-in (heap). */
typedef struct AmscanIOPluginData {
    int32_t fd;          /* -1 once closed */
    char *path;          /* copy of the path the plug-in was built for */
    uint32_t value1;     /* the requester's two values, kept for the plug-in's owner */
    uint32_t value2;
    char *proc_img_path; /* copy, or none */
    char *extra;         /* copy, or none */
    int32_t no_act;      /* 1: a user's link lay on the way, delete and replace refuse */
    uint64_t read_end;   /* the file's size when the plug-in was made: reads stop there
                          * (a set-size through the plug-in moves it) */
    uint64_t read_at;    /* fd's position as the plug-in's seeks, reads and writes left it, */
    uint32_t read_at_known; /* when this is 1 (else asked of fd at the next read) */
} AmscanIOPluginData;

/* Opens path read-only for a scan: a regular file only, never through a symbolic link
 * at its end nor through a link on the way that a user other than root can make or
 * change, never blocking, and checked on the descriptor to be what the walk found
 * (scanfile_open_regular). The descriptor, or a negative error number: -ELOOP for a
 * link, -EISDIR for a folder, -EINVAL for another kind of file, -EAGAIN when the path
 * changed while it was opened, else the failing call's -errno (-ENOENT: no such path). */
int AmscanOpenRegularFile(const char *path);

/* The same for a scan that may read through a user's link on the way: *no_act is then
 * 1 and the file must never be acted on. *reached (malloc'd, the caller frees it) gets
 * the path to record and act on: the path as reached (no link in it), or the path as
 * given when *no_act is 1. Failures are logged at debug level with the path. */
int AmscanOpenScanFile(const char *path, char **reached, int *no_act);

/* A new plug-in for path, or none. fd -1 opens the path itself with AmscanOpenScanFile
 * (the plug-in's path is then the path as reached, and a user's link on the way sets
 * no_act); fd >= 0 is taken over unchanged. */
KXIOPlugIn *CreateAmscanIOPlugin(const char *path, const char *proc_img_path, uint32_t value1,
                                 uint32_t value2, int fd, const char *extra);
void FreeAmscanIOPlugin(KXIOPlugIn *plugin);

int ioplugin_getsize(void *priv, int32_t *size);
int ioplugin_seek(void *priv, int64_t offset, int32_t *new_position, int whence);
int ioplugin_read(void *priv, char *buffer, uint32_t length, uint32_t *count);
int ioplugin_write(void *priv, char *buffer, uint32_t length, uint32_t *count);
int ioplugin_setsize(void *priv, int32_t size);
int ioplugin_replace(void *priv, void *resource);
int ioplugin_getattr(void *priv, int kind, void *times);
int ioplugin_getattr_ex(void *priv, unsigned long kinds, void *buffer, int32_t *size);
int ioplugin_ioctl(void *priv, unsigned long request, void *argument);

int amscan_replace(AmscanIOPluginData *data, struct RESOURCE *resource);
int amscan_unlink(AmscanIOPluginData *data);

#ifdef __cplusplus
}
#endif

#endif
