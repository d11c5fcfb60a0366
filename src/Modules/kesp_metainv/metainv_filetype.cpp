/* FileTypeHelper: the inventory engine's file-type callback. The scan engine reads
 * the file through the caller's io-plugin (or one of our own over the path) and names
 * its data type; the engine handle comes from the caller's engine context. */
#define METAINV_LOG_SRC "metainv_filetype"

#include "brenic/brenic.h"
#include "kespcommon/kesp_ctx.h"
#include "metainv_core.h"
#include "metainv_log.h"

// Returns ZVINV_STATUS_OK at once when the type is not asked for or is already in the output,
// ZVINV_STATUS_INVALID_PARAMETER when an argument, the engine context or a usable plug-in is
// missing, and ZVINV_STATUS_FAILURE when the engine cannot name the type.
extern "C" int32_t FileTypeHelper(metadata_input_s *metaIn, metadata_output_s *metaOut,
                                  void *userData)
{
    if (metaIn == nullptr || metaOut == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    // This check comes before the userData check, so a query with nothing to do succeeds even with
    // null user data.
    if ((metaIn->queryFlags & ZVINV_QUERY_FILE_TYPE) == 0 ||
        (metaOut->queryFlags & ZVINV_QUERY_FILE_TYPE) != 0)
        return ZVINV_STATUS_OK;
    if (userData == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    MetaUtilUserData_t *user = static_cast<MetaUtilUserData_t *>(userData);
    if (user->engineContext == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "Invalid vsc for file type calculation");
        return ZVINV_STATUS_INVALID_PARAMETER;
    }
    KXIOPlugIn *io = user->ioPlugin;
    KXIOPlugIn *own = nullptr;
    // own is set only when this call opened the plug-in, so only that one is freed at the end. On
    // zvva nothing is opened, and a caller that brings no plug-in gets an error.
    if (io == nullptr && !kesp_running_on_zvva)
        io = own = CreateMetaInvIOPlugin(metaIn->path);
    if (io == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "Invalid IOPlugin for file type calculation");
        return ZVINV_STATUS_INVALID_PARAMETER;
    }

    // The path may be null. From here on it serves only the log lines, since the plug-in was
    // already opened from metaIn->path.
    const char *path = metaIn->path != nullptr ? metaIn->path : "";
    METAINV_LOG(KESP_LOG_DEBUG, "Query file type for file=%s", path);
    // engineContext points at a KXHANDLE, not at the engine itself.
    KXHANDLE engine = *static_cast<KXHANDLE *>(user->engineContext);
    KXDATATYPE type = {0, 0};
    int rc = KXResourceDataType(engine, io, METAINV_DATATYPE_OPTION, 0, 0, &type);
    int32_t result;
    if (rc < 0) {
        METAINV_LOG(KESP_LOG_NOTICE, "KXResourceDataType() failed: %d", rc);
        // On failure both fields get METAINV_FILE_TYPE_FAILED, but the query bit stays clear.
        metaOut->fileTypeMajor = METAINV_FILE_TYPE_FAILED;
        metaOut->fileTypeMinor = METAINV_FILE_TYPE_FAILED;
        result = ZVINV_STATUS_FAILURE;
    } else {
        METAINV_LOG(KESP_LOG_INFO, "File type dt_type(%d/%d) for file=%s", type.dt_Type,
                    type.dt_SubType, path);
        metaOut->fileTypeMajor = type.dt_Type;
        metaOut->fileTypeMinor = type.dt_SubType;
        metaOut->queryFlags |= ZVINV_QUERY_FILE_TYPE;
        result = ZVINV_STATUS_OK;
    }
    FreeMetaInvIOPlugin(own);
    return result;
}
