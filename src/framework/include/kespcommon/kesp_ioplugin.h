/* The scan engine's file-access record (io-plugin) and the typed file-attribute
 * records its getattr_ex slot writes.
 *
 * The engine reads a file only through the io-plugin that the requester of a scan
 * builds. A scan request owns its plug-in: kesp_event_free_scan_request calls
 * cf_Free with the plug-in when that slot is set, else frees the record plainly, so
 * a builder either sets cf_Free (which releases the private data and the record) or
 * makes the plug-in a single heap block. Two requests never share one plug-in.
 * Every slot but cf_Free and cf_Ioctl returns 0 on success and a negative number on
 * failure; any slot may be empty. */
#ifndef KESP_IOPLUGIN_H
#define KESP_IOPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_time.h"

KESP_C_BEGIN

/* Bytes of the part of the record that the engine reads (the first word). */
#define KX_IOPLUGIN_ENGINE_SIZE 72u
/* Bytes of the full record, with the free and ioctl slots. */
#define KX_IOPLUGIN_FULL_SIZE 96u

/* getattr_ex kinds and the records they select. */
#define KESP_FILE_ATTR_BASIC 0x1u
#define KESP_FILE_ATTR_ONACCESS 0x8u
#define KESP_FILE_ATTR_STAT 0x1000u
#define KESP_FILE_ATTR_STATE 0x2000u

typedef struct KXIOPlugIn KXIOPlugIn;

typedef int (*kx_getsize_func)(void *priv, int32_t *size);
/* Moves the position: whence 0 (SEEK_SET) from the start, 1 (SEEK_CUR) from the current
 * position, 2 (SEEK_END) from the end; any other whence fails. The offset is signed and
 * 64-bit, so a file larger than 2 GiB can be reached and a seek can go back from the end
 * (-4 with whence 2 is the last four bytes). A target before offset 0, or past what the
 * file allows, fails and leaves the position where it was. new_position may be none;
 * when it is given it receives the new position, and a position that does not fit in
 * its 32 bits makes the seek fail (the position stays where it was), so a caller that
 * works past 2 GiB passes none. Callers treat a non-zero return, or a reported position
 * other than the one they asked for, as failure. */
typedef int (*kx_seek_func)(void *priv, int64_t offset, int32_t *new_position, int whence);
typedef int (*kx_read_func)(void *priv, char *buffer, uint32_t length, uint32_t *count);
typedef int (*kx_write_func)(void *priv, char *buffer, uint32_t length, uint32_t *count);
typedef int (*kx_setsize_func)(void *priv, int32_t size);
/* Without a resource: delete the file; with an engine resource: replace the content.
 * A plug-in removes or replaces only the file it opened: when the file's name, reached
 * without following links, no longer names that file (a link or another file in its
 * place), nothing is touched and the slot returns KX_IOPLUGIN_ERR_MOVED. */
#define KX_IOPLUGIN_ERR_MOVED (-116)
/* The delete found nothing at the file's name (the file was deleted or renamed away
 * meanwhile): nothing is touched either. */
#define KX_IOPLUGIN_ERR_NOENT (-2)
/* The file was written (its size, modification or change time differ) after the content
 * the action rests on was copied: the removal or replacement would lose that write, so
 * nothing is touched and the action fails with KX_IOPLUGIN_ERR_CHANGED. */
#define KX_IOPLUGIN_ERR_CHANGED (-117)
typedef int (*kx_replace_func)(void *priv, void *resource);
typedef int (*kx_getattr_func)(void *priv, int kind, void *times);
/* Writes one record per selected kind into buffer; *size: capacity in, bytes out. */
typedef int (*kx_getattr_ex_func)(void *priv, unsigned long kinds, void *buffer, int32_t *size);
/* Takes the plug-in itself and releases its private data and the record. */
typedef void (*kx_free_func)(KXIOPlugIn *plugin);
typedef int (*kx_ioctl_func)(void *priv, unsigned long request, void *argument);

struct KXIOPlugIn {
    uint32_t size;      /* KX_IOPLUGIN_ENGINE_SIZE */
    uint32_t reserved;  /* zero */
    void *priv;         /* the builder's handle; first argument of every slot but cf_Free */
    kx_getsize_func cf_GetSize;
    kx_seek_func cf_Seek;
    kx_read_func cf_Read;
    kx_write_func cf_Write;
    kx_setsize_func cf_SetSize;
    kx_replace_func cf_Replace;
    kx_getattr_func cf_GetAttr;
    kx_getattr_ex_func cf_GetAttrEx; /* the engine-read part ends here (72 bytes) */
    kx_free_func cf_Free;
    kx_ioctl_func cf_Ioctl;
};

/* Header of every typed attribute record. */
typedef struct _kesp_file_attr_header {
    uint64_t type;      /* the kind */
    uint32_t body_size; /* bytes after the header */
    uint32_t reserved;
} kesp_file_attr_header;

/* Kind 1: the basic attributes; the scan caches read ctime, mtime, size and usn. */
typedef struct _kesp_file_attr_basic {
    uint64_t type;      /* KESP_FILE_ATTR_BASIC */
    uint32_t body_size; /* KESP_FILE_ATTR_BASIC_BODY */
    uint32_t reserved;
    uint32_t mode;
    uint32_t reserved2;
    uint64_t ctime; /* nanoseconds */
    uint64_t mtime;
    uint64_t atime;
    uint64_t size;
    uint64_t usn; /* update sequence number */
    uint32_t uid;
    uint32_t gid;
} kesp_file_attr_basic;
#define KESP_FILE_ATTR_BASIC_BODY 56u

/* Kind 0x1000: the stat attributes, used for quarantine copies. */
typedef struct _kesp_file_attr_stat {
    uint64_t type;      /* KESP_FILE_ATTR_STAT */
    uint32_t body_size; /* KESP_FILE_ATTR_STAT_BODY */
    uint32_t reserved;
    uint64_t dev;
    uint64_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    uint64_t size;
    int64_t blksize;
    uint64_t blocks;
    uint64_t ctime; /* nanoseconds */
    uint64_t mtime;
    uint64_t atime;
} kesp_file_attr_stat;
#define KESP_FILE_ATTR_STAT_BODY 88u

/* Kind 0x2000: the file's state, from a stat of the plug-in's open descriptor: what
 * an action that removes or replaces the file rests on. Device, inode and size, and the
 * modification and change times to the nanosecond (KESPTimeStatToNsExact); the change
 * time is the kernel's, which no user can set. Written after the records of kinds
 * 0x1000 and 1 and before that of kind 8. */
typedef struct _kesp_file_attr_state {
    uint64_t type;      /* KESP_FILE_ATTR_STATE */
    uint32_t body_size; /* KESP_FILE_ATTR_STATE_BODY */
    uint32_t reserved;
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    uint64_t mtime; /* nanoseconds, exact */
    uint64_t ctime; /* nanoseconds, exact */
} kesp_file_attr_state;
#define KESP_FILE_ATTR_STATE_BODY 40u

/* The state record of st. */
static inline void kesp_file_attr_state_fill(kesp_file_attr_state *r, const struct stat *st)
{
    uint64_t atime = 0;
    r->type = KESP_FILE_ATTR_STATE;
    r->body_size = KESP_FILE_ATTR_STATE_BODY;
    r->reserved = 0;
    r->dev = (uint64_t)st->st_dev;
    r->ino = (uint64_t)st->st_ino;
    r->size = (uint64_t)st->st_size;
    KESPTimeStatToNsExact(st, &atime, &r->mtime, &r->ctime);
}

/* Is the file as it was: the same device, inode, size, and modification and change
 * times to the nanosecond? The one test of "unchanged" of every action on a scanned
 * file (quarantine, delete, clean, restore). 1 or 0. */
static inline int kesp_file_attr_state_same(const kesp_file_attr_state *was,
                                            const kesp_file_attr_state *now)
{
    return was->dev == now->dev && was->ino == now->ino && was->size == now->size &&
           was->mtime == now->mtime && was->ctime == now->ctime;
}

/* Kind 8: on-access attributes that only a kernel hook can supply. The record takes
 * body_size + 24 bytes; its data is opaque to everything but the hook. */
#define KESP_FILE_ATTR_ONACCESS_DATA_MAX 1024u
typedef struct _kesp_file_attr_onaccess {
    uint64_t type;      /* KESP_FILE_ATTR_ONACCESS */
    uint32_t body_size; /* bytes of data in use */
    uint32_t reserved;
    uint64_t access;    /* the hook's access word */
    unsigned char data[KESP_FILE_ATTR_ONACCESS_DATA_MAX];
} kesp_file_attr_onaccess;

/* The engine's time record of cf_GetAttr (kind 1 only). The caller sets size (at least
 * sizeof(FILETIMEDATA)); the plug-in sets flags to KX_FILETIME_FLAGS and the times in
 * seconds since the epoch. */
#define KX_FILETIME_FLAGS 6u
typedef struct FILETIMEDATA {
    uint32_t size;
    uint32_t flags;
    int64_t CreateTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
} FILETIMEDATA;

KESP_C_END

KESP_LAYOUT_ASSERT(sizeof(FILETIMEDATA) == 32, "file-time record size");
KESP_LAYOUT_ASSERT(offsetof(FILETIMEDATA, flags) == 4, "file-time record layout");
KESP_LAYOUT_ASSERT(offsetof(FILETIMEDATA, CreateTime) == 8, "file-time record layout");
KESP_LAYOUT_ASSERT(offsetof(FILETIMEDATA, LastAccessTime) == 16, "file-time record layout");
KESP_LAYOUT_ASSERT(offsetof(FILETIMEDATA, LastWriteTime) == 24, "file-time record layout");

KESP_LAYOUT_ASSERT(sizeof(KXIOPlugIn) == KX_IOPLUGIN_FULL_SIZE, "io-plugin size");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, priv) == 8, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_GetSize) == 16, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Seek) == 24, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Read) == 32, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Write) == 40, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_SetSize) == 48, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Replace) == 56, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_GetAttr) == 64, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_GetAttrEx) == 72, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Free) == 80, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Ioctl) == 88, "io-plugin layout");
KESP_LAYOUT_ASSERT(offsetof(KXIOPlugIn, cf_Free) == KX_IOPLUGIN_ENGINE_SIZE + 8, "engine part");

KESP_LAYOUT_ASSERT(sizeof(kesp_file_attr_header) == 16, "attribute header");
KESP_LAYOUT_ASSERT(sizeof(kesp_file_attr_basic) == 16 + KESP_FILE_ATTR_BASIC_BODY, "basic size");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, body_size) == 8, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, mode) == 16, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, ctime) == 24, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, mtime) == 32, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, atime) == 40, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, size) == 48, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, usn) == 56, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, uid) == 64, "basic layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_basic, gid) == 68, "basic layout");

KESP_LAYOUT_ASSERT(sizeof(kesp_file_attr_stat) == 16 + KESP_FILE_ATTR_STAT_BODY, "stat size");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, dev) == 16, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, mode) == 32, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, gid) == 44, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, rdev) == 48, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, blksize) == 64, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, ctime) == 80, "stat layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_stat, atime) == 96, "stat layout");

KESP_LAYOUT_ASSERT(sizeof(kesp_file_attr_state) == 16 + KESP_FILE_ATTR_STATE_BODY, "state size");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_state, dev) == 16, "state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_state, ctime) == 48, "state layout");

KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_onaccess, access) == 16, "on-access layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_file_attr_onaccess, data) == 24, "on-access layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_file_attr_onaccess) == 24 + KESP_FILE_ATTR_ONACCESS_DATA_MAX,
                   "on-access size");

#endif
