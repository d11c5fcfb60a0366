/* The entry of the active-content inspection of uploads: the data type of the scanned
 * file, from the engine or from the metadata inventory's file-type cache, and for
 * uploads its re-classification by content. */
#define SCANCTRL_LOG_SRC "scanctrl_am_sap"

#include "brenic/brenic.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* The data type before anything is known. */
constexpr int32_t kTypeUnknown = -2;
/* Operation of the file-type query for the whole file. */
constexpr int kWholeFileQuery = 1;

}  // namespace

extern "C" {

int am_engine_check_mime_type(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result)
{
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s: sresult NULL", "am_engine_check_mime_type");
        return 0;
    }
    result->dt_type = kTypeUnknown;
    result->dt_subtype = kTypeUnknown;
    if (sctrl_filetype_cache_enable != 0) {
        int32_t type = kTypeUnknown;
        int32_t subtype = kTypeUnknown;
        if (am_engine_metainv_filetype_query(engine, io, result, result->target, kWholeFileQuery,
                                             &type, &subtype) == 0) {
            result->dt_type = type;
            result->dt_subtype = subtype;
        }
    } else {
        KXDATATYPE type = {0, 0};
        int rc = KXResourceDataType(engine, io, KX_DATATYPE_BY_CONTENT, 0, 0, &type);
        if (rc < 0) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "KXResourceDataType() failed: %d\n", rc);
        } else {
            result->dt_type = type.dt_Type;
            result->dt_subtype = type.dt_SubType;
        }
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_check_dtype() doing: dt_type(%d,%d) path[%s]\n",
                 result->dt_type, result->dt_subtype,
                 result->target != nullptr ? result->target : "");
    if ((result->options & SCTRL_OPT_RECLASSIFY) != 0)
        return sapscan_check_dtype(io, result->file_ext, &result->dt_type, &result->dt_subtype);
    return 0;
}

}  // extern "C"
