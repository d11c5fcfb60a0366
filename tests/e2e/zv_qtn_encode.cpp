/* zv_qtn_encode SOURCE BACKUP: encodes SOURCE into BACKUP with the scan engine's backup
 * format, as anyone holding the engine library can; the quarantine cases use it to
 * forge a backup of their own content. Exit 0, or 1 with the engine's code. */
#include <stdio.h>

#include "brenic/brenic.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: zv_qtn_encode SOURCE BACKUP\n");
        return 2;
    }
    int rc = KXEncBackupFile(argv[1], argv[2]);
    if (rc != 0) {
        fprintf(stderr, "zv_qtn_encode: KXEncBackupFile: %d\n", rc);
        return 1;
    }
    return 0;
}
