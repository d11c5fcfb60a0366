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

/* Error codes. Calls that take no engine reuse the small values with a meaning of
 * their own, named below. */
#define KXERR_INVALID_PARAMETER (-1) /* no plug-in or no place for the answer; a bad value */
#define KXERR_INVALID_HANDLE (-2)    /* no engine */
#define KXERR_INVALID_IOPLUGIN (-3)  /* the plug-in lacks its seek or read slot */
#define KXERR_SEEK (-4)              /* the plug-in's seek failed */
#define KXERR_READ (-5)              /* the plug-in's read failed or overran */
#define KXERR_NO_MEMORY (-6)
#define KXERR_OPEN (-7)              /* a file could not be opened or created */
#define KXERR_WRITE (-8)             /* a write, size change or removal failed */
#define KXERR_PATTERN_FORMAT (-9)    /* a pattern file is truncated or malformed */
#define KXERR_NO_PATTERN (-10)       /* the engine has no pattern loaded for the family */
#define KXERR_BACKUP_FORMAT (-11)    /* a backup (.qtn) file is truncated or corrupt */
#define KXERR_NOT_SUPPORTED (-12)    /* unknown property, or no way to write the resource */
#define KXERR_QUOREL_FORMAT (-13)    /* a quorel record is shorter than its count says */
#define KXERR_INJECTED (-99)         /* default code of a failure injected by a test */
/* KXGetLastPattern: no pattern file of the family (the call takes no engine). */
#define KXERR_PATTERN_NOT_FOUND (-2)
/* KXCleanVirus: the detection cannot be cleaned. */
#define KXERR_UNCLEANABLE (-1)

/* Scan statuses of an object (KXPFCB status); the unscannable ones are those scan
 * control counts as such. */
#define KXERR_NESTING (-65)          /* containers nested deeper than KX_MAX_LAYER */
#define KXERR_CLOUD_UNSCANNABLE (-66) /* the cloud query answered non-zero */
#define KXERR_SIZE_LIMIT (-73)       /* a member above the extract size limit */
#define KXERR_COUNT_LIMIT (-74)      /* members beyond the extract count limit */
#define KXERR_CORRUPT_CONTAINER (-82) /* a container is truncated or malformed */
#define KXERR_STOPPED (-88)          /* a callback stopped the file (KXScanResource) */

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

#define KX_DT_BRENIC_PACK 4900     /* the engine's own container (BRNCPACK) */
#define KX_DT_BRENIC_EMBED 4901    /* a document with embedded objects (BRNCEMBD) */

/* ---- Limits and identifiers ---------------------------------------------------- */

#define KX_MAX_LAYER 20            /* deepest nesting of containers; names per KXPFCB */
#define KX_PATTERN_FILE_NAME_SIZE 256 /* room for a pattern file name (KXFindNewestPattern) */
#define KX_MAJOR_TYPE_NAME_SIZE 18 /* a major-type name with its NUL */
#define KX_VIRUS_NAME_SIZE 64

/* Resource kinds (RESOURCE r_Type, KXOpenResource kind, KXSCANTARGET st_Kind). */
#define KX_RESOURCE_PATH 0         /* a file opened by path */
#define KX_RESOURCE_IOPLUGIN 144   /* a file read through the caller's io-plugin */
#define KX_RESOURCE_MEMBER 1       /* a member inside a container or document */
#define KX_RESOURCE_BUFFER 2       /* bytes in memory (test resources) */

/* Process-file callback "time": which call it is. */
#define KX_TIME_SCAN 1
#define KX_TIME_ACTION1 2
#define KX_TIME_ACTION2 3

/* Action codes the engine understands for a member. */
#define KX_ACTION_NONE (-1)
#define KX_ACTION_CLEAN 3
#define KX_ACTION_DELETE 4
#define KX_ACTION_BYPASS 25

/* KXSetConfig / KXSetConfigEx / KXGetConfigEx identifiers the engine acts on. Any
 * other identifier is kept as given and read back with KXGetConfig. */
#define KXCFG_GREY_FLAG 0x3000001u            /* 0 to 255 */
#define KXCFG_PRODUCT_ID 0x11000001u
#define KXCFG_PETRAP_SENSITIVITY 0x22000001u
#define KXCFG_PTN_OPTION_FLAG 0xFF000002u
#define KXCFG_MAILTRAP_FLAG 0xFF000003u
#define KXCFG_AGGRESSIVE_FLAG 0xFF000007u
#define KXCFG_PAGING_FLAG 0xFF00000Au
#define KXCFG_QUILM_HANDLE 0xFF000010u        /* KXSetConfigEx: KX_QUILM_HANDLE pointer */
#define KXCFG_POLICY_CATEGORY_FLAG 0xFF000028u
#define KXCFG_QUOREL_FLAG 0xFF000029u         /* 1: SHA-1 matches of the quorel lists */
#define KXCFG_ENABLE_MULTI_DETECTION_FLAG 0xFF00002Eu /* 1: pattern hit beside list hits */
#define KXCFG_TELVEXX_SCAN_FLAG 0xFF000047u
#define KXCFG_TELVEXX_DETAILS 0xFF000049u     /* KXGetConfigEx: KXCONFIGQUERY */
#define KXCFG_BRENIC_AGGRESSIVE_LEVEL 0x01010002u
#define KXCFG_BRENIC_RULE_EXCLUSION 0x01010008u /* KXSetConfigEx: rule name text */

/* KXGetPatternProperty identifiers. */
#define KXPP_PATTERN_VERSION 0x3000001u /* argument: family prefix; out: uint32_t version */
#define KXPP_QUERY_MAJOR 0x1000001u     /* out: KXMAJORTYPEQUERY */
/* KXGetVirusPropertyByName identifier. */
#define KXVPN_QUERY_MAJOR 0x1000001u

/* ---- Records ------------------------------------------------------------------- */

/* KXGetVersion: engine version. */
typedef struct KXVERSION {
    uint32_t kv_Major;
    uint32_t kv_Minor;
    uint32_t kv_Revision;
    uint32_t kv_Build;
    char kv_Text[48]; /* "major.minor.revision.build" */
} KXVERSION;

/* KXGetLastPattern: the newest pattern file of a family. */
typedef struct KXPATTERNINFO {
    char pi_FileName[KX_PATTERN_FILE_NAME_SIZE]; /* name inside the folder */
    int32_t pi_Number;  /* NNN of the name: (version / 100) mod 1000 */
    int32_t pi_Status;  /* 0, or the KXERR_* code of the validation */
    uint32_t pi_Version;
    uint32_t pi_Reserved;
} KXPATTERNINFO;

/* One major type (KXPP_QUERY_MAJOR): 22 bytes, the name from the fifth byte on. */
typedef struct KXMAJORTYPE {
    uint16_t mt_Index;
    uint16_t mt_Reserved;
    char mt_Name[KX_MAJOR_TYPE_NAME_SIZE];
} KXMAJORTYPE;

/* KXPP_QUERY_MAJOR query: with mq_Types none the call answers the count and stores it in
 * mq_Count; with an array of mq_Count entries it fills at most that many and answers the
 * number filled. So a count call, then the same query with only the array put in, fills
 * every entry. */
typedef struct KXMAJORTYPEQUERY {
    int32_t mq_Count;
    uint32_t mq_Reserved;
    KXMAJORTYPE *mq_Types;
} KXMAJORTYPEQUERY;

/* KXGetVirusPropertyByName: recommended actions and major type of a name. */
typedef struct KXVIRUSPROPERTY {
    uint16_t vp_FirstAction;
    uint16_t vp_SecondAction;
    char vp_MajorType[KX_MAJOR_TYPE_NAME_SIZE];
} KXVIRUSPROPERTY;

/* KXGetConfigEx query: cq_Size is 8 on entry. */
typedef struct KXCONFIGQUERY {
    uint32_t cq_Size;
    int32_t cq_Value;
} KXCONFIGQUERY;

/* Detection entry kinds. */
#define KX_DETECT_PATTERN 0
#define KX_DETECT_CDF 1
#define KX_DETECT_UDF 2

typedef struct KXDETECTIONENTRY {
    uint16_t de_Valid;  /* 0: skip the entry */
    uint16_t de_Kind;   /* KX_DETECT_* */
    uint16_t de_Action; /* the detected action (list entries), else the first action */
    uint16_t de_Reserved;
    const char *de_LongName;  /* or none */
    const uint8_t *de_Sha1;   /* 20 bytes, or none */
} KXDETECTIONENTRY;

/* The engine's record of one detection. vi_Size counts the bytes from vi_Size on:
 * KX_VIRUS_RECORD_SHORT without detection entries, KX_VIRUS_RECORD_FULL with them
 * (the entries exist exactly when vi_Size is KX_VIRUS_RECORD_ENTRIES_MIN or more). */
#define KX_VIRUS_RECORD_SHORT 12
#define KX_VIRUS_RECORD_FULL 32
#define KX_VIRUS_RECORD_ENTRIES_MIN 28
typedef struct KXVIRUSRECORD {
    char vi_VirusName[KX_VIRUS_NAME_SIZE];
    uint16_t vi_Size;
    uint16_t vi_EntryCount;
    int32_t vi_Level;
    uint16_t vi_FirstAction;
    uint16_t vi_SecondAction;
    uint32_t vi_Flags;      /* KX_VIRUS_* */
    KXDETECTIONENTRY *vi_Entries;
    uint32_t vi_MajorIndex; /* index into the major types (KXPP_QUERY_MAJOR) */
    uint32_t vi_Reserved;
} KXVIRUSRECORD;
#define KX_VIRUS_UNCLEANABLE 0x1u
#define KX_VIRUS_CLOUD 0x2u

/* The handle record of a resource: its data type once known (-1: none). */
typedef struct KXRESHANDLE {
    uint32_t h_Size;        /* sizeof(KXRESHANDLE) */
    int16_t h_DataType;
    int16_t h_DataSubType;
    struct RESOURCE *h_Resource; /* the resource the record belongs to */
} KXRESHANDLE;

/* An engine resource: a file, a member, or bytes. Opaque past r_Private. */
typedef struct RESOURCE {
    uint32_t r_Size;        /* sizeof(RESOURCE) */
    int32_t r_Type;         /* KX_RESOURCE_* */
    const char *r_Name;     /* the member's or file's name, or none */
    KXRESHANDLE *r_Handle;  /* or none */
    int64_t r_Length;       /* bytes, -1 when not known */
    void *r_Private;        /* the engine's */
} RESOURCE;

/* OLE-embed callback argument. */
typedef struct KXOLEEMBEDINFO {
    uint32_t oei_Size;      /* sizeof(KXOLEEMBEDINFO) */
    int32_t oei_Layer;
    RESOURCE *oei_Resource;
} KXOLEEMBEDINFO;

/* KXScanResource target: four words. */
typedef struct KXSCANTARGET {
    const char *st_Path;
    const char *st_Path2;
    RESOURCE *st_Resource;  /* or none: the engine opens st_Path */
    int64_t st_Kind;        /* KX_RESOURCE_IOPLUGIN over an io-plugin, else 0 */
} KXSCANTARGET;

/* Process-file control block. */
typedef struct KXPFCB {
    int32_t pfcb_Status;        /* 0 nothing found, positive found, negative error */
    int32_t pfcb_CompressLayer; /* 0 the file itself, n a member n containers deep */
    void *pfcb_UserData;        /* the user record handed to KXScanResource */
    const char *pfcb_NameInArchive[KX_MAX_LAYER]; /* 0 the outermost member */
    int16_t pfcb_Type[KX_MAX_LAYER];
    int16_t pfcb_SubType[KX_MAX_LAYER];
    KXVIRUSRECORD *pfcb_VirusRecord; /* or none */
    const char *pfcb_FileName;  /* the object's own name */
    const char *pfcb_NewName;
    const char *pfcb_FilePath;
} KXPFCB;

/* Callbacks. The action pointer may be changed by the process-file callback. */
typedef int (*KXPROCESSFILECB)(KXHANDLE engine, KXPFCB *pfcb, int time, int32_t *action);
typedef int (*KXPREEXTRACTCB)(KXHANDLE engine, const char *path, const char *archive_name,
                              void *user);
typedef int (*KXPOSTEXTRACTCB)(KXHANDLE engine, RESOURCE *resource, void *user);
typedef int (*KXOLEEMBEDCB)(KXHANDLE engine, KXOLEEMBEDINFO *info, void *user);

/* Cloud query handle (the cloud-scan client's; 48 bytes). */
typedef int32_t (*KXQUILMQUERYFUNC)(void *handle, uint32_t kind, const uint8_t *data,
                                    uint32_t length, uint8_t **result, uint32_t *result_length,
                                    uint32_t timeout_ms, void **bucket);
typedef int32_t (*KXQUILMFREEBUCKETFUNC)(void *handle, void *bucket);
typedef int32_t (*KXQUILMLCRCENUMFUNC)(void *handle, uint8_t **entries, uint32_t *count);
typedef int32_t (*KXQUILMVINFENUMFUNC)(void *handle, uint32_t kind, uint8_t **entries,
                                       uint32_t *count);
typedef struct KX_QUILM_HANDLE {
    uint32_t qh_Size;       /* 48 */
    uint32_t qh_Reserved;
    uint64_t qh_Reserved2;
    KXQUILMQUERYFUNC qh_Query;
    KXQUILMFREEBUCKETFUNC qh_FreeBucket;
    KXQUILMLCRCENUMFUNC qh_LcrcEnum;
    KXQUILMVINFENUMFUNC qh_VinfEnum;
} KX_QUILM_HANDLE;
#define KX_QUILM_QUERY_SHA1 1u  /* query kind: data is the object's 20-byte SHA-1 */
#define KX_QUILM_TIMEOUT_MS 3000u

/* Quorel (suspicious-object) list record: header, then entries. */
typedef struct KXQUORELHEADER {
    uint32_t qh_HeaderSize; /* 12 */
    uint32_t qh_Count;
    uint16_t qh_Version;    /* 1 */
    uint16_t qh_SourceType; /* 1 CDF, 2 UDF */
} KXQUORELHEADER;
typedef struct KXQUORELENTRY {
    uint32_t qe_FilterCrc;
    uint8_t qe_Sha1[20];
    uint32_t qe_Action;
    char qe_VirusName[20];
} KXQUORELENTRY;
#define KX_QUOREL_CDF 1
#define KX_QUOREL_UDF 2

/* KXGetBackupFileInfo: 1072 bytes. */
typedef struct KXBACKUPINFO {
    char FileName[1024];
    char PlatformName[32];
    uint64_t FileAttrib;
    uint32_t IsUnicode;
    uint32_t backupTime;
} KXBACKUPINFO;


/* ---- Engines, patterns, versions ----------------------------------------------- */
/* Results: 0 (or a count where said) on success, a negative KXERR_* code on failure. */

/* Engine version; BRENIC_STANDIN_VERSION ("major.minor.revision.build") overrides it. */
BRENIC_API int KXGetVersion(KXVERSION *version);
/* A new engine (parent 0) or a clone of parent: the clone takes over the parent's
 * settings, extension tables, cloud handle and callbacks, not its patterns (those are
 * shared with KXReadVirusPattern). reserved is 0; product names the caller. */
BRENIC_API int KXInit(int32_t reserved, const char *product, KXHANDLE parent, KXHANDLE *engine);
BRENIC_API int KXQuit(KXHANDLE engine);
/* The folder KXReadVirusPattern loads pattern files from. */
BRENIC_API int KXSetPatternPath(KXHANDLE engine, const char *path);
/* The newest pattern file of prefix in folder: 0 and info, KXERR_PATTERN_NOT_FOUND when
 * there is none. validate 1 parses every signature (status in pi_Status), 0 only the head. */
BRENIC_API int KXGetLastPattern(const char *folder, const char *prefix, KXPATTERNINFO *info,
                                int validate);
/* The name of the newest valid pattern file of prefix in folder into file_name
 * (KX_PATTERN_FILE_NAME_SIZE bytes): 0, or a negative code when there is none. */
BRENIC_API int KXFindNewestPattern(KXHANDLE engine, const char *folder, const char *prefix,
                                   char *file_name);
/* source 0: load the newest pattern file of prefix from the pattern path (replacing a
 * family loaded before); *set (when given) gets the loaded version. source an engine:
 * share its pattern families and quorel lists (prefix and set are not used). */
BRENIC_API int KXReadVirusPattern(KXHANDLE engine, KXHANDLE source, const char *prefix,
                                  uint64_t *set);
/* KXPP_PATTERN_VERSION(prefix, uint32_t *version): 0; a family not loaded leaves the
 * version untouched. KXPP_QUERY_MAJOR(none, KXMAJORTYPEQUERY *): the count of major
 * types, or the number of entries filled. */
BRENIC_API int KXGetPatternProperty(KXHANDLE engine, uint32_t id, const void *argument,
                                    void *value);
/* Copies a quorel list record (header and size / 48 entries at most). */
BRENIC_API int KXLoadQuorelList(KXHANDLE engine, uint32_t size, const void *record);

/* ---- Settings ------------------------------------------------------------------ */

/* Stores value under id; *previous (when given) gets the value it replaces (0 for an id
 * never set). KXCFG_GREY_FLAG takes 0 to 255. */
BRENIC_API int KXSetConfig(KXHANDLE engine, uint32_t id, int32_t value, int32_t *previous);
BRENIC_API int KXGetConfig(KXHANDLE engine, uint32_t id, int32_t *value);
/* KXCFG_QUILM_HANDLE: value is a KX_QUILM_HANDLE (size 48, query and free-bucket slots
 * set) kept by pointer, or none to drop it; KXCFG_BRENIC_RULE_EXCLUSION: a rule (pattern
 * name) text that no longer detects; other ids: a pointer kept as given. */
BRENIC_API int KXSetConfigEx(KXHANDLE engine, uint32_t id, void *value, int32_t size);
/* KXCFG_TELVEXX_DETAILS: query->cq_Value gets the KXCFG_TELVEXX_SCAN_FLAG setting. */
BRENIC_API int KXGetConfigEx(KXHANDLE engine, uint32_t id, KXCONFIGQUERY *query);

/* Flags: value 0 or 1 (any non-zero is kept as 1); the getter answers the value. */
#define KX_FLAG_SETTINGS(X) \
    X(ActiveScan) X(BackupEncode) X(CleanBackup) X(CleanZip) X(Decode) X(EncryptTempFile) \
    X(ExpandLite) X(ExtractAmg) X(ExtractArchive) X(KeepDecompressFile) X(Log) \
    X(ProcessAllFile) X(ProcessAllFileInArc) X(RedAlert) X(ScanBP) X(ScanMemory) \
    X(SmartDecompress) X(Flenmo) X(ScanMacro) X(StripMacro)
#define KX_DECLARE_FLAG(name) \
    BRENIC_API int KXSet##name##Flag(KXHANDLE engine, int32_t value); \
    BRENIC_API int KXGet##name##Flag(KXHANDLE engine);
KX_FLAG_SETTINGS(KX_DECLARE_FLAG)
#undef KX_DECLARE_FLAG

/* Nesting of containers that is opened: 1 to KX_MAX_LAYER (default KX_MAX_LAYER). */
BRENIC_API int KXSetDecompressLayer(KXHANDLE engine, int32_t layers);
BRENIC_API int KXGetDecompressLayer(KXHANDLE engine);
/* Nesting of embedded objects that is opened: 0 to KX_MAX_LAYER. */
BRENIC_API int KXSetOleEmbedScanLayer(KXHANDLE engine, int32_t layers);
BRENIC_API int KXGetOleEmbedScanLayer(KXHANDLE engine);
/* Extract limits, 0 meaning none, negative refused. Count: members opened per file;
 * size: bytes of one member; ratio: kept (the own container stores members whole). */
BRENIC_API int KXSetExtractFileCountLimit(KXHANDLE engine, int32_t value, int32_t *previous);
BRENIC_API int KXSetExtractFileRatioLimit(KXHANDLE engine, int32_t value, int32_t *previous);
BRENIC_API int KXSetExtractFileSizeLimit(KXHANDLE engine, int32_t value, int32_t *previous);
BRENIC_API int KXGetExtractFileCountLimit(KXHANDLE engine, int32_t *value);
BRENIC_API int KXGetExtractFileRatioLimit(KXHANDLE engine, int32_t *value);
BRENIC_API int KXGetExtractFileSizeLimit(KXHANDLE engine, int32_t *value);
BRENIC_API int KXSetVirusHospitalPath(KXHANDLE engine, const char *path);
BRENIC_API int KXSetTempPath(KXHANDLE engine, const char *path);
/* Copies the path into path (size bytes): 0, or KXERR_INVALID_PARAMETER when short. */
BRENIC_API int KXGetVirusHospitalPath(KXHANDLE engine, char *path, uint32_t size);
BRENIC_API int KXGetTempPath(KXHANDLE engine, char *path, uint32_t size);
BRENIC_API int KXSetHeuristicLevel(KXHANDLE engine, int16_t level);   /* 0 to 4 */
BRENIC_API int KXGetHeuristicLevel(KXHANDLE engine);
BRENIC_API int KXSetMemoryDecompressSize(KXHANDLE engine, uint32_t size);
BRENIC_API int KXGetMemoryDecompressSize(KXHANDLE engine, uint32_t *size);
BRENIC_API int KXSetKXVerboseLevel(KXHANDLE engine, int32_t level);   /* 0 to 9 */
BRENIC_API int KXGetKXVerboseLevel(KXHANDLE engine);
/* Extension tables (compared without regard to case, without a leading "."). The
 * include table counts while process-all-in-archive is 0, the exclude table while it is
 * 1. KXGet*Count answers the number of entries. */
BRENIC_API int KXClearProcessExcludeExtNameTable(KXHANDLE engine);
BRENIC_API int KXAddProcessExcludeExtName(KXHANDLE engine, const char *extension);
BRENIC_API int KXGetProcessExcludeExtNameCount(KXHANDLE engine);
BRENIC_API int KXClearArchProcessExtNameTable(KXHANDLE engine);
BRENIC_API int KXAddArchProcessExtName(KXHANDLE engine, const char *extension);
BRENIC_API int KXGetArchProcessExtNameCount(KXHANDLE engine);
BRENIC_API int KXClearArchProcessExcludeExtNameTable(KXHANDLE engine);
BRENIC_API int KXAddArchProcessExcludeExtName(KXHANDLE engine, const char *extension);
BRENIC_API int KXGetArchProcessExcludeExtNameCount(KXHANDLE engine);

/* Callback registrations (none removes one). */
BRENIC_API int KXSetProcessFileCallBackFunc(KXHANDLE engine, KXPROCESSFILECB callback);
BRENIC_API int KXSetPreExtractArchFunc(KXHANDLE engine, KXPREEXTRACTCB callback);
BRENIC_API int KXSetPostExtractArchFunc(KXHANDLE engine, KXPOSTEXTRACTCB callback);
BRENIC_API int KXSetOleEmbedCallBackFunc(KXHANDLE engine, KXOLEEMBEDCB callback);

/* ---- Scanning ------------------------------------------------------------------ */

/* kind KX_RESOURCE_IOPLUGIN: source is a KXIOPlugIn; kind KX_RESOURCE_PATH: a path.
 * writable 1 lets the engine act on members inside the file (path resources are then
 * opened read-write). */
BRENIC_API int KXOpenResource(const void *source, int32_t kind, int32_t writable,
                              int32_t reserved1, int32_t reserved2, RESOURCE **resource);
BRENIC_API int KXCloseResource(RESOURCE *resource);
/* Position of a resource's own reading (whence SEEK_SET, SEEK_CUR or SEEK_END); a
 * position before the start fails. Answers the new position. */
BRENIC_API int64_t KXLseekResource(RESOURCE *resource, int64_t offset, int whence);
/* Reads at most length bytes at the position: 0 and *count (0 at the end). */
BRENIC_API int KXReadResource(RESOURCE *resource, void *buffer, uint16_t length,
                              uint16_t *count);
/* Scans the target, calling the engine's callbacks with user. 0 when the scan ran to
 * its end (detections are reported through the callbacks), KXERR_STOPPED when a
 * callback stopped it, the code of an `error=` signature, or another KXERR_* code. */
BRENIC_API int KXScanResource(KXHANDLE engine, KXSCANTARGET *target, void *user);
BRENIC_API int KXGetVirusPropertyByName(KXHANDLE engine, const char *name, uint32_t id,
                                        int32_t reserved, KXVIRUSPROPERTY *property);
/* Data type of the content of the handle record's resource into the record. */
BRENIC_API int KXDataTypeFD(KXHANDLE engine, KXRESHANDLE *handle);

/* ---- Acting on files ----------------------------------------------------------- */

/* Overwrites every marker in the file at path in place: 0, KXERR_UNCLEANABLE (-1) when
 * a detection cannot be cleaned (the file is left unchanged), or another code. */
BRENIC_API int KXCleanVirus(KXHANDLE engine, const char *path, int32_t reserved1,
                            int32_t reserved2, int32_t reserved3);
/* Writes the encoded backup of source at backup (created or replaced). A write that
 * fails (KXERR_OPEN, KXERR_WRITE) leaves nothing behind and errno as the system set it. */
BRENIC_API int KXEncBackupFile(const char *source, const char *backup);
BRENIC_API int KXGetBackupFileInfo(const char *backup, KXBACKUPINFO *info);
/* Writes the decoded content of backup at target, with the stored permission bits;
 * a failed write as with KXEncBackupFile. */
BRENIC_API int KXRestoreFile(const char *backup, const char *target);

/* The data type of the content behind io (read from offset 0; the plug-in is
 * sought back to 0 afterwards). option is KX_DATATYPE_BY_CONTENT in every caller;
 * the two reserved arguments are 0. Returns 0 and fills *type, or a KXERR_* code
 * (then *type is untouched). */
BRENIC_API int KXResourceDataType(KXHANDLE engine, KXIOPlugIn *io, int32_t option,
                                  int32_t reserved1, int32_t reserved2, KXDATATYPE *type);

#ifdef __cplusplus
}
#endif

/* Test hooks of this stand-in (failure injection, counters, trace). */
#include "brenic/brenic_standin.h"

#ifdef __cplusplus
#define BRENIC_LAYOUT(cond, what) static_assert(cond, what)
#else
#define BRENIC_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
#include <stddef.h>
BRENIC_LAYOUT(sizeof(KXDATATYPE) == 4, "data type record");
BRENIC_LAYOUT(sizeof(KXVERSION) == 64, "version record");
BRENIC_LAYOUT(sizeof(KXPATTERNINFO) == 272, "pattern info");
BRENIC_LAYOUT(offsetof(KXPATTERNINFO, pi_Number) == 256, "pattern info");
BRENIC_LAYOUT(sizeof(KXMAJORTYPE) == 22, "major-type entry");
BRENIC_LAYOUT(offsetof(KXMAJORTYPE, mt_Name) == 4, "major-type entry");
BRENIC_LAYOUT(sizeof(KXMAJORTYPEQUERY) == 16, "major-type query");
BRENIC_LAYOUT(sizeof(KXVIRUSPROPERTY) == 22, "virus property");
BRENIC_LAYOUT(offsetof(KXVIRUSPROPERTY, vp_MajorType) == 4, "virus property");
BRENIC_LAYOUT(sizeof(KXCONFIGQUERY) == 8, "configuration query");
BRENIC_LAYOUT(sizeof(KXDETECTIONENTRY) == 24, "detection entry");
BRENIC_LAYOUT(offsetof(KXDETECTIONENTRY, de_LongName) == 8, "detection entry");
BRENIC_LAYOUT(offsetof(KXDETECTIONENTRY, de_Sha1) == 16, "detection entry");
BRENIC_LAYOUT(sizeof(KXVIRUSRECORD) == 96, "virus record");
BRENIC_LAYOUT(offsetof(KXVIRUSRECORD, vi_Size) == 64, "virus record");
BRENIC_LAYOUT(offsetof(KXVIRUSRECORD, vi_Level) == 68, "virus record");
BRENIC_LAYOUT(offsetof(KXVIRUSRECORD, vi_Entries) == 80, "virus record");
BRENIC_LAYOUT(sizeof(KXVIRUSRECORD) - offsetof(KXVIRUSRECORD, vi_Size) == KX_VIRUS_RECORD_FULL,
              "virus record size field");
BRENIC_LAYOUT(offsetof(KXVIRUSRECORD, vi_Flags) - offsetof(KXVIRUSRECORD, vi_Size) ==
                  KX_VIRUS_RECORD_SHORT, "short virus record");
BRENIC_LAYOUT(sizeof(KXRESHANDLE) == 16, "resource handle record");
BRENIC_LAYOUT(offsetof(KXRESHANDLE, h_DataType) == 4, "resource handle record");
BRENIC_LAYOUT(sizeof(RESOURCE) == 40, "resource record");
BRENIC_LAYOUT(offsetof(RESOURCE, r_Name) == 8, "resource record");
BRENIC_LAYOUT(offsetof(RESOURCE, r_Handle) == 16, "resource record");
BRENIC_LAYOUT(sizeof(KXOLEEMBEDINFO) == 16, "OLE-embed info");
BRENIC_LAYOUT(sizeof(KXSCANTARGET) == 32, "scan target");
BRENIC_LAYOUT(offsetof(KXSCANTARGET, st_Resource) == 16, "scan target");
BRENIC_LAYOUT(offsetof(KXSCANTARGET, st_Kind) == 24, "scan target");
BRENIC_LAYOUT(sizeof(KXPFCB) == 288, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_UserData) == 8, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_NameInArchive) == 16, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_Type) == 176, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_SubType) == 216, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_VirusRecord) == 256, "process-file control block");
BRENIC_LAYOUT(offsetof(KXPFCB, pfcb_FilePath) == 280, "process-file control block");
BRENIC_LAYOUT(sizeof(KX_QUILM_HANDLE) == 48, "cloud query handle");
BRENIC_LAYOUT(offsetof(KX_QUILM_HANDLE, qh_Reserved2) == 8, "cloud query handle");
BRENIC_LAYOUT(offsetof(KX_QUILM_HANDLE, qh_Query) == 16, "cloud query handle");
BRENIC_LAYOUT(offsetof(KX_QUILM_HANDLE, qh_FreeBucket) == 24, "cloud query handle");
BRENIC_LAYOUT(offsetof(KX_QUILM_HANDLE, qh_LcrcEnum) == 32, "cloud query handle");
BRENIC_LAYOUT(offsetof(KX_QUILM_HANDLE, qh_VinfEnum) == 40, "cloud query handle");
BRENIC_LAYOUT(sizeof(KXQUORELHEADER) == 12, "quorel header");
BRENIC_LAYOUT(offsetof(KXQUORELHEADER, qh_SourceType) == 10, "quorel header");
BRENIC_LAYOUT(sizeof(KXQUORELENTRY) == 48, "quorel entry");
BRENIC_LAYOUT(offsetof(KXQUORELENTRY, qe_Sha1) == 4, "quorel entry");
BRENIC_LAYOUT(offsetof(KXQUORELENTRY, qe_Action) == 24, "quorel entry");
BRENIC_LAYOUT(offsetof(KXQUORELENTRY, qe_VirusName) == 28, "quorel entry");
BRENIC_LAYOUT(sizeof(KXBACKUPINFO) == 1072, "backup info");
BRENIC_LAYOUT(offsetof(KXBACKUPINFO, PlatformName) == 1024, "backup info");
BRENIC_LAYOUT(offsetof(KXBACKUPINFO, FileAttrib) == 1056, "backup info");
BRENIC_LAYOUT(offsetof(KXBACKUPINFO, IsUnicode) == 1064, "backup info");
BRENIC_LAYOUT(offsetof(KXBACKUPINFO, backupTime) == 1068, "backup info");
#undef BRENIC_LAYOUT

#endif
