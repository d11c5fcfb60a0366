/* The framework's face of the secretfile reader: the same checks, the same codes,
 * and the reason written to the daemon's log. */
#include "kespcommon/kesp_secret_file.h"

#include "kespcommon/kesp_log.h"
#include "secretfile/secretfile.h"

// The framework's limit and error codes must equal the reader's own, so the build fails if either
// header changes one without the other, and the reader's return code can pass through unmapped.
static_assert(KESP_SECRET_FILE_MAX_BYTES == SECRETFILE_MAX_BYTES, "one limit");
static_assert(KESP_SECRET_ERR_ARGUMENT == SECRETFILE_ERR_ARGUMENT && KESP_SECRET_ERR_OPEN == SECRETFILE_ERR_OPEN &&
                  KESP_SECRET_ERR_LINK == SECRETFILE_ERR_LINK && KESP_SECRET_ERR_TYPE == SECRETFILE_ERR_TYPE &&
                  KESP_SECRET_ERR_OWNER == SECRETFILE_ERR_OWNER && KESP_SECRET_ERR_MODE == SECRETFILE_ERR_MODE &&
                  KESP_SECRET_ERR_SIZE == SECRETFILE_ERR_SIZE && KESP_SECRET_ERR_READ == SECRETFILE_ERR_READ,
              "one set of codes");

int kesp_secret_file_read(const char *path, const char *label, unsigned char *buffer, size_t capacity,
                          size_t *length)
{
    char reason[SECRETFILE_REASON_SIZE];
    // reason receives the reader's explanation, bounded by its own size; it is read only when rc
    // is not SECRETFILE_OK, so a success never logs it.
    int rc = secretfile_read(path, label, buffer, capacity, length, reason, sizeof(reason));
    if (rc != SECRETFILE_OK)
        KESP_LOG(KESP_LOG_ERR, "%s", reason);
    return rc;
}

// Wiping goes to the same reader library that does the reading.
void kesp_secret_wipe(void *data, size_t size) { secretfile_wipe(data, size); }
