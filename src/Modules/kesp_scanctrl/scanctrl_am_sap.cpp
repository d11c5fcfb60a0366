/* The entry of the active-content inspection of uploads: the data type of the scanned
 * file, from the engine or from the metadata inventory's file-type cache, for uploads its
 * re-classification by content, and the inspection itself, which picks a scanner by the
 * data type and turns a finding into a detection (verdict 12, malware type 8). */
#define SCANCTRL_LOG_SRC "scanctrl_am_sap"

#include "brenic/brenic.h"
#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* The data type before anything is known. */
constexpr int32_t kTypeUnknown = -2;
/* Operation of the file-type query for the whole file. */
constexpr int kWholeFileQuery = 1;
/* Malware type of every active-content detection ("Active Content"). */
constexpr int32_t kMalwareActiveContent = 8;
/* Bytes inspected of a type without a scanner of its own. */
constexpr long kOtherTypeBytes = 1024;

// Marks the result as detected: scan_rc is set to the active-content verdict before the finding is
// added under the given name. The branches of am_engine_scan_active_content exclude each other, so
// each inspection calls this at most once.
void Report(kesp_scan_result *result, const char *name)
{
    result->scan_rc = SCTRL_VERDICT_ACTIVE_CONTENT;
    sctrl_scan_add_virus_info(result, nullptr, name, SCTRL_VERDICT_ACTIVE_CONTENT,
                              kMalwareActiveContent);
}

// Chooses the types that go to the text scanner with encoding detection: two data types by
// themselves, or type -1 with one of six subtypes. Type -1 with subtype 1 is not among them; that
// case has a branch of its own in am_engine_scan_active_content.
bool IsMarkupType(int32_t type, int32_t subtype)
{
    if (type == 28 || type == 18)
        return true;
    if (type != -1)
        return false;
    switch (subtype) {
    case 10:
    case 12:
    case 13:
    case 15:
    case 16:
    case 17:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

// Sets dt_type and dt_subtype, either from the file-type cache query when that cache is enabled,
// or otherwise from the engine's classification by content. It returns 0 unless the reclassify
// option is set. In that case it returns sapscan_check_dtype's answer, which may rewrite both
// fields using file_ext, the extension that file_in_exclude_table copies from the target.
int am_engine_check_mime_type(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result)
{
    if (result == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s: sresult NULL", "am_engine_check_mime_type");
        return 0;
    }
    // Both fields are reset first, so a failed query or engine call leaves them at -2,-2 and no
    // stale type from earlier use of the record survives.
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
        // A negative rc is a failure and is only logged, so the -2 values stay in place.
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
    // Reclassification runs after either source has filled the fields, so it always starts from
    // the type that was just found.
    if ((result->options & SCTRL_OPT_RECLASSIFY) != 0)
        return sapscan_check_dtype(io, result->file_ext, &result->dt_type, &result->dt_subtype);
    return 0;
}

// Each of these scanners hands its buffer callback to scan_file. sapscan_scan_text and
// sapscan_scan_bin pass the same callback and differ only in name.
int sapscan_scan_pdf(KXIOPlugIn *io, const char *name, long max_len, int encoding)
{
    return scan_file(io, name, max_len, encoding, scan_pdf_buf_for_active_content);
}

int sapscan_scan_gifar(KXIOPlugIn *io, const char *name, long max_len, int encoding)
{
    return scan_file(io, name, max_len, encoding, scan_gifar_buf_for_active_content);
}

int sapscan_scan_gifar_jar(KXIOPlugIn *io, const char *name, int encoding)
{
    // The JAR scan takes a fixed max_len of 6 and ignores any caller's limit.
    return scan_file(io, name, 6, encoding, scan_gifar_jar);
}

int sapscan_scan_bin(KXIOPlugIn *io, const char *name, long max_len, int encoding)
{
    return scan_file(io, name, max_len, encoding, scan_bin_buf_for_active_content);
}

int sapscan_scan_text(KXIOPlugIn *io, const char *name, long max_len, int encoding)
{
    return scan_file(io, name, max_len, encoding, scan_bin_buf_for_active_content);
}

// Reads dt_type and dt_subtype, so am_engine_check_mime_type must have run first. The result is
// always 0; a finding shows only in scan_rc and the added virus info.
int am_engine_scan_active_content(KXIOPlugIn *io, kesp_scan_result *result)
{
    if (result == nullptr)
        return 0;
    const int32_t type = result->dt_type;
    const int32_t subtype = result->dt_subtype;
    const char *target = result->target;
    int r = 0;
    if (IsMarkupType(type, subtype)) {
        int sniffed = 0;
        // The file is scanned first with the returned encoding. If that finds nothing (r <= 0) and
        // the sniffed encoding differs, it is scanned once more. For example, returned encoding A
        // and sniffed B with a first result of 0 lead to a second scan using B.
        int encoding = sapscan_get_encoding(io, &sniffed);
        r = sapscan_scan_text(io, target, 0, encoding);
        if (r <= 0 && sniffed != encoding)
            r = sapscan_scan_text(io, target, 0, sniffed);
        // The stylesheet id is tested before r > 0, so it gets its own name, while any other
        // positive result gets the generic HTML name.
        if (r == SAP_ID_XML_STYLESHEET) {
            Report(result, "CV_ACTIVE_CONTENT_EXTERNAL_XSL");
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): found active content in HTML = %d\n",
                         result->scan_rc);
        } else if (r > 0) {
            Report(result, "CV_ACTIVE_CONTENT_JAVASCRIPT_HTML");
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): found active content in HTML = %d\n",
                         result->scan_rc);
        } else {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): no active content in HTML\n");
        }
    } else if (type == 4002) {
        if (sapscan_scan_bin(io, target, 0, 0) > 0) {
            Report(result, "CV_ACTIVE_CONTENT_SCRIPT_JPEG");
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): found active content in JPEG = %d\n",
                         result->scan_rc);
        }
    } else if (type == 6005 || type == 4049) {
        // The gifar scan runs first. Only when it finds nothing does the binary scan run, and both
        // types report under the same names; only the log text differs.
        const bool gif = type == 6005;
        r = gif ? sapscan_scan_gifar(io, target, 0, 0) : sapscan_scan_gifar_jar(io, target, 0);
        if (r > 0) {
            Report(result, "CV_ACTIVE_CONTENT_GIFAR");
            if (gif)
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "am_engine_scanfile_local(): found active content gifar in GIF = %d\n",
                             result->scan_rc);
            else
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "am_engine_scanfile_local(): found active content gifar in JAR = %d\n",
                             result->scan_rc);
        } else if (sapscan_scan_bin(io, target, 0, 0) > 0) {
            Report(result, "CV_ACTIVE_CONTENT_SCRIPT_GIF");
            if (gif)
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "am_engine_scanfile_local(): found active content in GIF = %d\n",
                             result->scan_rc);
            else
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "am_engine_scanfile_local(): found active content in JAR = %d\n",
                             result->scan_rc);
        }
    } else if (type == 6015) {
        if (sapscan_scan_pdf(io, target, 0, 0) > 0) {
            Report(result, "CV_ACTIVE_CONTENT_SCRIPT_PDF");
            SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): found active content in PDF\n");
        }
    } else if (type == -1 && subtype == 1) {
        // This type and subtype is reported without reading any content.
        Report(result, "CV_ACTIVE_CONTENT_JAVASCRIPT_FILE");
        SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scanfile_local(): found javascript(.js))\n");
    } else if (sapscan_scan_bin(io, target, kOtherTypeBytes, 0) > 0) {
        Report(result, "CV_ACTIVE_CONTENT_SCRIPT");
        SCANCTRL_LOG(KESP_LOG_NOTICE, "am_engine_scan_active_content(): found active content = %d\n",
                     result->scan_rc);
    }
    return 0;
}

}  // extern "C"
