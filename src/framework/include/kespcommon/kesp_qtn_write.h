/* Results of a quarantine (or of the backup of a suspicious file) whose write into the
 * quarantine store failed: one per reason a person can act on, with the words shown for
 * it. An action's result travels as one signed byte, so each code fits in one; the
 * daemon's log names the file system's own reason (its errno text) beside the code.
 * A failed quarantine keeps the scanned file as it was and stores nothing: what it had
 * written into the store is removed. */
#ifndef KESP_QTN_WRITE_H
#define KESP_QTN_WRITE_H

#include <errno.h>

#define KESP_QTN_STORE_WRITE (-97)  /* a write into the store failed for another reason */
#define KESP_QTN_STORE_FULL (-118)  /* the store's file system is full (ENOSPC) */
#define KESP_QTN_STORE_QUOTA (-119) /* the disk quota on the store's file system is used up */
#define KESP_QTN_STORE_IO (-120)    /* the store's disk answered an I/O error (EIO) */

/* The result of a write into the store refused with errno err. */
static inline int kesp_qtn_store_write_code(int err)
{
    switch (err) {
    case ENOSPC:
        return KESP_QTN_STORE_FULL;
#ifdef EDQUOT
    case EDQUOT:
        return KESP_QTN_STORE_QUOTA;
#endif
    case EIO:
        return KESP_QTN_STORE_IO;
    default:
        return KESP_QTN_STORE_WRITE;
    }
}

/* Is err a refusal of the file system to take a write (not a fault of the caller)? */
static inline int kesp_qtn_write_refused(int err)
{
    return err == ENOSPC || err == EIO || err == EROFS || err == EFBIG
#ifdef EDQUOT
           || err == EDQUOT
#endif
        ;
}

/* Plain words for a failed write into the store, or 0 for another code. */
static inline const char *kesp_qtn_store_write_text(int rc)
{
    switch (rc) {
    case KESP_QTN_STORE_FULL:
        return "the quarantine store's file system is full; the file is kept as it was and "
               "nothing was stored";
    case KESP_QTN_STORE_QUOTA:
        return "the disk quota on the quarantine store's file system is used up; the file is "
               "kept as it was and nothing was stored";
    case KESP_QTN_STORE_IO:
        return "the quarantine store's disk answered an I/O error; the file is kept as it was "
               "and nothing was stored";
    case KESP_QTN_STORE_WRITE:
        return "a write into the quarantine store failed (the daemon's log names the reason); "
               "the file is kept as it was and nothing was stored";
    default:
        return 0;
    }
}

#endif
