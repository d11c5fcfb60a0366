/* libbrenic: the scan engine's KX interface, as far as the daemon's components use
 * it. This build is a stand-in that answers from simple rules of its own.
 *
 * The engine reads a file only through the caller's io-plugin (KXIOPlugIn, laid out
 * in the framework's kesp_ioplugin.h): its seek and read slots. Results are ints:
 * 0 or more is success, a negative value is one of the KXERR_* codes. */
#ifndef BRENIC_H
#define BRENIC_H

#include <stdint.h>

#define BRENIC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* An engine: an opaque handle. */
typedef void *KXHANDLE;

/* The io-plugin record; its layout is the framework's (kesp_ioplugin.h). */
typedef struct KXIOPlugIn KXIOPlugIn;

/* A data type: major and minor number. */
typedef struct KXDATATYPE {
    int16_t dt_Type;
    int16_t dt_SubType;
} KXDATATYPE;

/* Error codes. */
#define KXERR_INVALID_PARAMETER (-1) /* no plug-in or no place for the answer */
#define KXERR_INVALID_HANDLE (-2)    /* no engine */
#define KXERR_INVALID_IOPLUGIN (-3)  /* the plug-in lacks its seek or read slot */
#define KXERR_SEEK (-4)              /* the plug-in's seek failed */
#define KXERR_READ (-5)              /* the plug-in's read failed or overran */

/* The option the daemon passes to KXResourceDataType: type from content. */
#define KX_DATATYPE_BY_CONTENT 144

/* Bytes of the file the data-type check looks at (enough for the tar mark at 257). */
#define KX_DATATYPE_PROBE_SIZE 512

/* Data types this engine reports (major numbers, then minor numbers where they
 * matter). The numbers follow the data-type table of scan control. */
#define KX_DT_MSOFFICE_OLE 1      /* OLE2 compound document */
#define KX_DT_EXE_MZ 7            /* DOS/Windows executable */
#define KX_DT_TEXT_SCRIPT 18      /* text, minor KX_DST_SCRIPT_SHEBANG */
#define KX_DT_TAR 20
#define KX_DT_RAR 25
#define KX_DT_TEXT 28             /* minor KX_DST_PLAIN or KX_DST_HTML */
#define KX_DT_PNG 34
#define KX_DT_UNKNOWN 117         /* minor KX_DST_BINARY or KX_DST_EMPTY */
#define KX_DT_BZIP2 121
#define KX_DT_EXE_ELF 1000
#define KX_DT_JPEG 4002
#define KX_DT_ZIP 4003            /* minor KX_DST_ZIP */
#define KX_DT_JAVA_CLASS 4005
#define KX_DT_GIF 6005
#define KX_DT_RTF 6008
#define KX_DT_PDF 6015
#define KX_DT_GZIP 2003
#define KX_DT_NONE (-1)           /* no major type; the minor names the format */

#define KX_DST_DEFAULT 0
#define KX_DST_PLAIN 0
#define KX_DST_HTML 1
#define KX_DST_SCRIPT_SHEBANG 1
#define KX_DST_ZIP 1
#define KX_DST_BINARY 0
#define KX_DST_EMPTY 1
#define KX_DST_XML 10             /* with KX_DT_NONE */

/* The data type of the content behind io (read from offset 0; the plug-in is
 * sought back to 0 afterwards). option is KX_DATATYPE_BY_CONTENT in every caller;
 * the two reserved arguments are 0. Returns 0 and fills *type, or a KXERR_* code
 * (then *type is untouched). */
BRENIC_API int KXResourceDataType(KXHANDLE engine, KXIOPlugIn *io, int32_t option,
                                  int32_t reserved1, int32_t reserved2, KXDATATYPE *type);

/* Tests only: while rc is negative, every KXResourceDataType call returns rc without
 * reading; 0 ends that. Returns the previous setting. */
BRENIC_API int brenic_standin_fail_data_type(int rc);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(KXDATATYPE) == 4, "data type record");
#else
_Static_assert(sizeof(KXDATATYPE) == 4, "data type record");
#endif

#endif
