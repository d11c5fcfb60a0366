/* Answers of a quarantine restore (the restore command's reply), with the words a
 * person is shown for each refusal. Engine failures travel as the engine's own
 * negative codes; -1 is a failed file operation after the file was written. */
#ifndef KESP_QTN_RESTORE_H
#define KESP_QTN_RESTORE_H

#define KESP_QTN_RESTORE_OK 0
#define KESP_QTN_RESTORE_NOT_FOUND 404  /* no quarantined file of that id */
#define KESP_QTN_RESTORE_TAMPERED 460   /* the backup or its record changed since written */
#define KESP_QTN_RESTORE_LINK 461       /* a folder of the former path is a link or no folder */
#define KESP_QTN_RESTORE_TAKEN 462      /* a file stands at the former path */
#define KESP_QTN_RESTORE_NO_RECORD 463  /* no record of the former path and digest */
#define KESP_QTN_RESTORE_NO_FOLDER 464  /* a folder of the former path is gone */
#define KESP_QTN_RESTORE_BAD_PATH 465   /* the recorded former path is not a full path */
#define KESP_QTN_RESTORE_STORE 466      /* the store's folder is a link or another user's */
#define KESP_QTN_RESTORE_KEY_CHANGED 467 /* the record was made under another key */
#define KESP_QTN_RESTORE_KEY_UNUSABLE 468 /* the store's key file cannot be used */
#define KESP_QTN_RESTORE_OTHER_ID 469   /* the record belongs to another id */
#define KESP_QTN_RESTORE_FOREIGN_FOLDER 470 /* the former path's folder is another user's */
#define KESP_QTN_RESTORE_OTHER_VM 471   /* the restore named a VM other than the host */
#define KESP_QTN_RESTORE_MOVABLE_FOLDER 472 /* not the folder the file left, and a folder on
                                             * the way can be renamed by another user */

/* A write of the restore that a file system refused (full, a quota used up, an I/O
 * error ...): the errno added to one of these. TARGET: the file could not be written at
 * its former path; STORE: the copy could not be decoded inside the quarantine store.
 * Either way nothing was written at the former path and the copy stays in quarantine. */
#define KESP_QTN_RESTORE_TARGET_WRITE 1000
#define KESP_QTN_RESTORE_STORE_WRITE 2000
#define KESP_QTN_RESTORE_ERRNO_SPAN 1000

/* The errno of a refused write that rc carries, *target set to 1 when the former path's
 * file system refused it and 0 when the store's did; 0 for any other code. */
static inline int kesp_qtn_restore_write_errno(int rc, int *target)
{
    if (rc > KESP_QTN_RESTORE_TARGET_WRITE &&
        rc < KESP_QTN_RESTORE_TARGET_WRITE + KESP_QTN_RESTORE_ERRNO_SPAN) {
        *target = 1;
        return rc - KESP_QTN_RESTORE_TARGET_WRITE;
    }
    if (rc > KESP_QTN_RESTORE_STORE_WRITE &&
        rc < KESP_QTN_RESTORE_STORE_WRITE + KESP_QTN_RESTORE_ERRNO_SPAN) {
        *target = 0;
        return rc - KESP_QTN_RESTORE_STORE_WRITE;
    }
    return 0;
}

/* Plain words for a refusal, or 0 for another code. */
static inline const char *kesp_qtn_restore_text(int rc)
{
    switch (rc) {
    case KESP_QTN_RESTORE_NOT_FOUND:
        return "no quarantined file has that id";
    case KESP_QTN_RESTORE_TAMPERED:
        return "the quarantined copy was changed after it was stored; nothing was written";
    case KESP_QTN_RESTORE_LINK:
        return "a folder on the way to the former path is a link or not a folder; nothing was written";
    case KESP_QTN_RESTORE_TAKEN:
        return "a file already stands at the former path; nothing was written and the copy stays in quarantine";
    case KESP_QTN_RESTORE_NO_RECORD:
        return "the quarantined copy has no record of its former path; nothing was written";
    case KESP_QTN_RESTORE_NO_FOLDER:
        return "a folder of the former path no longer exists; nothing was written";
    case KESP_QTN_RESTORE_BAD_PATH:
        return "the recorded former path is not a full path; nothing was written";
    case KESP_QTN_RESTORE_STORE:
        return "the quarantine folder is a link or belongs to another user; nothing was read or written";
    case KESP_QTN_RESTORE_KEY_CHANGED:
        return "the store's key changed since the copy was stored (keep qtn.key with the store); nothing was written";
    case KESP_QTN_RESTORE_KEY_UNUSABLE:
        return "the store's key qtn.key cannot be used (a file of 32 bytes, the daemon's, mode 0600); nothing was written";
    case KESP_QTN_RESTORE_OTHER_ID:
        return "the record beside the copy belongs to another quarantined file; nothing was written";
    case KESP_QTN_RESTORE_FOREIGN_FOLDER:
        return "the folder of the former path belongs to another user (neither root nor the file's owner); nothing was written and the copy stays in quarantine";
    case KESP_QTN_RESTORE_MOVABLE_FOLDER:
        return "the former path no longer leads to the folder the file left (or the record is too old to tell), and a folder on the way can be renamed by a user other than root or the file's owner; nothing was written and the copy stays in quarantine";
    case KESP_QTN_RESTORE_OTHER_VM:
        return "only the host's (VM 0000-0000-0000) quarantined files are restored; nothing was restored";
    default:
        return 0;
    }
}

#endif
