/* The engine unit: the engine manager of a scan object, the configured engine of each
 * configuration info, and the object-info nodes of a scan result.
 *
 * Engines come in three layers. The manager's engine loads the pattern families from the
 * working folder (and the two quorel lists); each configured engine is a fresh engine that
 * shares those patterns and carries one configuration's settings; each scan clones a
 * configured engine. KXInit, KXReadVirusPattern and KXQuit of all three take
 * am_engine_mutex, so that creation, pattern sharing and quitting never overlap; settings
 * are made without it, on a handle no other thread has yet.
 *
 * Object info: the engine's data type (major, minor) of the scanned file or of an archive
 * member is looked up in the data-type table in effect (the first row whose major is equal
 * and whose minor is equal or -1; without one, the first row's MIME type). With an
 * extension and a mismatch flag the node also tells whether the extension fits the type:
 * a row with a list of expected extensions decides by that list; a row without one ("*")
 * walks the table for rows that list the extension, and the last such row seen before the
 * walk stops decides (a row of the file's own type clears the flag and ends the walk, any
 * other row sets it). */
#define SCANCTRL_LOG_SRC "scanctrl_am_engine"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_clock.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Buffer of the framed extension ";ext;": at most 61 characters of the extension. */
constexpr size_t kFramedExtSize = 64;
/* A list of any extension. */
const char kAnyExtension[] = "*";

// A row fits when its major equals the given one and its minor is equal or -1, the wildcard; a row
// (5, -1) fits (5, 3) and (5, 0), while a row (5, 2) fits only (5, 2).
bool row_fits(const scanctrl_dt_row *row, int32_t major, int32_t minor)
{
    return row->major == major && (row->minor == minor || row->minor == -1);
}

// Linear scan in table order where the first fitting row wins, so a specific minor must come
// before a wildcard row of the same major to be chosen. With no fitting row, or with an empty
// table, the result is nullptr.
const scanctrl_dt_row *find_row(int32_t major, int32_t minor)
{
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        if (row_fits(&DataTypeTable[i], major, minor))
            return &DataTypeTable[i];
    }
    return nullptr;
}

/* The mismatch test of an extension against the row found for (major, minor). */
void test_extension(const scanctrl_dt_row *found, int32_t major, int32_t minor, const char *ext,
                    int *mismatch)
{
    // A row with its own expected list decides alone: an extension absent from that list sets the
    // flag, and one present leaves the flag as it came in, so a caller's 1 is not cleared here.
    if (strcmp(found->ext_expected, kAnyExtension) != 0) {
        if (!am_engine_ext_in_list(found->ext_expected, ext))
            *mismatch = 1;
        return;
    }
    // For a "*" row, every row that lists the extension sets the flag until a row of the file's
    // own type is met, which clears it and ends the walk. With rows A (other type) and B (own
    // type) both listing "doc" in that order, A sets 1 and B clears it to 0. When no row lists the
    // extension, the flag is left unchanged.
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        const scanctrl_dt_row *row = &DataTypeTable[i];
        if (!am_engine_ext_in_list(row->ext_list, ext))
            continue;
        if (row_fits(row, major, minor)) {
            *mismatch = 0;
            return;
        }
        *mismatch = 1;
    }
}

// Null passes through as null; a failed strdup also gives null, which the caller tells apart by
// checking whether the source was non-null.
char *copy_text(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

}  // namespace

extern "C" {

// Frames the extension as ";ext;" in lower case and searches the list with strstr, so a list must
// hold its items lowercased and each enclosed by semicolons. For example, "PDF" becomes ";pdf;"
// and is found in ";doc;pdf;". Returns 0 for a null list or extension.
int am_engine_ext_in_list(const char *list, const char *ext)
{
    if (list == nullptr || ext == nullptr)
        return 0;
    char framed[kFramedExtSize];
    // The limit is 61, leaving room for the two semicolons and the terminator: 1 + 61 + 1 + 1 = 64
    // bytes. A longer extension is cut to its first 61 characters before the search.
    size_t length = strnlen(ext, kFramedExtSize - 3);
    framed[0] = ';';
    for (size_t i = 0; i < length; i++)
        framed[i + 1] = g_ascii_tolower(ext[i]);
    framed[length + 1] = ';';
    framed[length + 2] = '\0';
    return strstr(list, framed) != nullptr ? 1 : 0;
}

// Appends one node to the result's singly linked list, copying the name, MIME type and extension
// into it. The mismatch flag is both input and output, and it is written back only when a node is
// added.
kesp_scan_object_info *sctrl_scan_add_object_info(kesp_scan_result *result, const char *name,
                                                  const char *ext, int32_t major, int32_t minor,
                                                  int *mismatch)
{
    if (result == nullptr)
        return nullptr;
    // The module option caps the nodes per result. At the cap nothing is allocated, nullptr is
    // returned and *mismatch keeps its value.
    if (static_cast<int64_t>(result->object_count) >= sctrl_object_info_count)
        return nullptr;
    auto *node = static_cast<kesp_scan_object_info *>(calloc(1, sizeof(kesp_scan_object_info)));
    if (node == nullptr)
        return nullptr;
    // The types are stored unsigned, so a minor of -1 is kept as 0xFFFFFFFF.
    node->major_type = static_cast<uint32_t>(major);
    node->minor_type = static_cast<uint32_t>(minor);

    const scanctrl_dt_row *found = find_row(major, minor);
    const char *mime = nullptr;
    // The working flag starts from the caller's value, so the rules in test_extension that leave
    // it alone keep whatever was passed in.
    int flag = mismatch != nullptr ? *mismatch : 0;
    // The extension test runs only when a row fits and the caller gave both an extension and a
    // flag; otherwise the flag passes through unchanged.
    if (found != nullptr) {
        mime = found->mime_type;
        if (ext != nullptr && mismatch != nullptr)
            test_extension(found, major, minor, ext, &flag);
    } else if (g_ulNumOfDtTable > 0) {
        // When no row fits, the first row's MIME type stands in. With an empty table the MIME type
        // stays null and node->mime_type is null too.
        mime = DataTypeTable[0].mime_type;
    }

    // copied stays true for a null name, so a node may carry no name at all.
    bool copied = true;
    if (name != nullptr)
        copied = asprintf(&node->name, "(%s)", name) >= 0;
    if (!copied)
        node->name = nullptr;
    node->mime_type = copy_text(mime);
    node->file_ext = copy_text(ext);
    // A failure means a non-null source whose copy came back null. All three strings and the node
    // are then freed (free of null does nothing) and the result list is left as it was.
    if (!copied || (mime != nullptr && node->mime_type == nullptr) ||
        (ext != nullptr && node->file_ext == nullptr)) {
        free(node->name);
        free(node->mime_type);
        free(node->file_ext);
        free(node);
        return nullptr;
    }

    // The flag reaches the caller only here, after every allocation has succeeded.
    if (mismatch != nullptr)
        *mismatch = flag;
    // Appending at the tail keeps nodes in call order. object_first is set only while the list is
    // empty, and object_last must always point at the final node for the next append.
    if (result->object_last != nullptr)
        result->object_last->next = node;
    else
        result->object_first = node;
    result->object_last = node;
    result->object_count++;
    return node;
}

}  // extern "C"

/* ================================================================ engine manager */

namespace {

/* A pattern family: the first part of its file names and the name a version reply
 * carries. The order is that of the pattern-version reply (given back reversed). */
struct PatternFamily {
    // The file-name prefix passed to the KX pattern calls.
    const char *prefix;
    // The family name copied into each version-reply node.
    const char *display_name;
};
// sctrl_get_patterns_version walks this table forward and prepends each node, so its reply list
// runs from the last family here to the first.
const PatternFamily kPatternNames[] = {
    {"qrd$kfm.", "Virus Pattern"},
    {"cvblack.", "Ombrix Pattern"},
    {"cvwhite.", "Ombrix Exception Pattern"},
    {"wobrex.", "Keldrin Monitoring Pattern"},
    {"quilm$oth.", "Brisklane Agent Pattern"},
};
// These repeat the prefixes above for direct use. The local family is the main family without
// quilm, and the cloud family is the main family with it.
const char kLocalFamily[] = "qrd$kfm.";
const char kCloudFamily[] = "quilm$oth.";
const char kBlackFamily[] = "cvblack.";
const char kWhiteFamily[] = "cvwhite.";
const char kMonitorFamily[] = "wobrex.";

/* Files and names in the working folder. */
const char kPatternFolder[] = ".";
// The path is relative to the working directory. The file is emptied at each manager creation and
// then gets one line per pattern family actually read.
const char kPatternInfoFile[] = "pattern.info";
// sctrl_get_engine_version takes the modification time of this library file as the engine's time.
const char kEngineLibraryFile[] = "libtelvex.so";
const char kEngineVersionName[] = "TELVEX";
const char kProduct[] = "KES";
// The two lists handed to load_quorel_list at the end of manager creation.
const char kQuorelCdfFile[] = "QuorelListCDF.dat";
const char kQuorelUdfFile[] = "QuorelListUDF.dat";

/* Engine settings of the manager and of every configured engine. */
constexpr int32_t kPagingValue = 7;
/* Pattern versions: major.minor.build as version / 100000, (version / 100) % 1000 and
 * version % 100. */
constexpr uint32_t kVersionMajorUnit = 100000;
// For example, version 1234567 gives major 1234567 / 100000 = 12, minor (1234567 / 100) % 1000 =
// 345 and build 1234567 % 100 = 67, shown as 12.345.67.
constexpr uint32_t kVersionMinorUnit = 100;
constexpr uint32_t kVersionMinorRange = 1000;

/* The current time in seconds (the clock of the version replies). */
uint64_t sctrl_now_seconds() { return static_cast<uint64_t>(kesp_clock_wall_sec()); }


/* Quits *engine once under the mutex and clears it. */
void QuitEngine(KXHANDLE *engine)
{
    // A null handle is skipped. Because the handle is cleared after quitting, a second call does
    // nothing.
    if (*engine == nullptr)
        return;
    int rc;
    {
        EngineLock lock;
        // KXQuit runs under am_engine_mutex. The lock is released at the end of the block, before
        // any logging.
        rc = KXQuit(*engine);
    }
    // The handle is cleared even when KXQuit fails, so no later call tries to quit it again.
    if (rc < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXQuit(%p) failed: %d", *engine, rc);
    *engine = nullptr;
}

/* "major.minor.build", the minor number scaled by 10 while it lies between 1 and 99. */
std::string EngineVersionText(const KXVERSION &version)
{
    // Scaling turns a minor of 5 into 50 and then 500, and 12 into 120. A minor of 0 or of 100 and
    // above is left as is, and the result never exceeds 990.
    uint32_t minor = version.kv_Minor;
    while (minor >= 1 && minor <= 99)
        minor *= 10;
    // Three unsigned 32-bit numbers of at most 10 digits each, two dots and a terminator need 33
    // bytes, which fits in 36. Version 9, minor 5, build 1234 prints as "9.500.1234".
    char text[3 * 11 + 3];
    snprintf(text, sizeof(text), "%u.%.3u.%u", version.kv_Major, minor, version.kv_Build);
    return text;
}

void clear_pattern_info()
{
    // Opening with "w" truncates the file to empty, so the lines appended afterwards describe only
    // this creation.
    FILE *file = fopen(kPatternInfoFile, "w");
    if (file == nullptr) {
        SCANCTRL_LOG(KESP_LOG_WARNING, "clear pattern info failed\n");
        return;
    }
    if (fclose(file) != 0)
        SCANCTRL_LOG(KESP_LOG_WARNING, "clear pattern info failed\n");
}

void save_pattern_info(const char *prefix, const char *file_name)
{
    // The file is opened for append and closed again for each line, so every family's line "prefix
    // + file name" is complete on disk before the next is written.
    FILE *file = fopen(kPatternInfoFile, "a");
    if (file == nullptr) {
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] save pattern info %s%s failed: %s(%d)", prefix,
                     file_name, strerror(errno), errno);
        return;
    }
    int written = fprintf(file, "%s%s\n", prefix, file_name);
    // Both a failed write and a failed close are logged as warnings; nothing else depends on the
    // outcome.
    if (fclose(file) != 0 || written < 0)
        SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] save pattern info %s%s failed: %s(%d)", prefix,
                     file_name, strerror(errno), errno);
}

void SetPaging(KXHANDLE engine)
{
    // When the module option is 0 the engine keeps its own paging default; any other value sets
    // the paging flag to 7. A failure is logged only.
    if (sctrl_brenic_paging_enable == 0) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "Disable KXCFG_PAGING_FLAG");
        return;
    }
    if (KXSetConfig(engine, KXCFG_PAGING_FLAG, kPagingValue, nullptr) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "KXSetConfig() failed - KXCFG_PAGING_FLAG");
}

/* The diagnostic look-up of the newest pattern file, without or with validation. */
void LogNewestPattern(const char *prefix, int validate)
{
    // Diagnostic only: KXGetLastPattern is asked about the working folder, and its result changes
    // nothing in creation.
    const char *how = validate ? "(validate)" : "(no validate)";
    KXPATTERNINFO info;
    memset(&info, 0, sizeof(info));
    int rc = KXGetLastPattern(kPatternFolder, prefix, &info, validate);
    if (rc == 0) {
        // The name field is forced to end in a terminator before printing, since the engine may
        // fill the whole array.
        info.pi_FileName[sizeof(info.pi_FileName) - 1] = '\0';
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] %s The newest pattern:%s \tNumber:%d \tStatus:%d", how,
                     info.pi_FileName, static_cast<int>(info.pi_Number),
                     static_cast<int>(info.pi_Status));
    } else if (rc == KXERR_PATTERN_NOT_FOUND) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s Cannot find pattern file!", how);
    }
}

/* Loads an optional family; one that is missing or fails to read is left out. */
void LoadOptionalFamily(am_eng_info_t *manager, const char *prefix)
{
    // This search runs without am_engine_mutex; only the read below takes it.
    char file_name[KX_PATTERN_FILE_NAME_SIZE] = "";
    // A missing optional family is logged and skipped, and the manager stays usable without it.
    if (KXFindNewestPattern(manager->engine, kPatternFolder, prefix, file_name) < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] TELVEX pattern %s not found.", prefix);
        return;
    }
    file_name[sizeof(file_name) - 1] = '\0';
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] TELVEX pattern %s%s found.", prefix, file_name);
    int rc;
    {
        EngineLock lock;
        // The family is read into the manager's pattern_set, which configured engines later share.
        rc = KXReadVirusPattern(manager->engine, nullptr, prefix, &manager->pattern_set);
    }
    if (rc < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%s %d", "KXReadVirusPattern() failed. error: ", prefix,
                     rc);
        return;
    }
    // Only a family that was actually read is recorded in pattern.info.
    save_pattern_info(prefix, file_name);
}

void show_pattern_version(KXHANDLE engine)
{
    struct Row {
        const char *prefix;
        bool spaced; /* the failure texts of the families differ by a blank */
        const char *label;
    };
    // Four families are listed here; the monitoring family is not.
    static const Row kRows[] = {
        {kLocalFamily, true, "(1) qrd$kfm Ptn Ver = "},
        {kCloudFamily, false, "(2) other Ptn Ver = "},
        {kBlackFamily, true, "(3) black Ptn Ver = "},
        {kWhiteFamily, false, "(4) white Ptn Ver = "},
    };
    SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] TELVEX pattern version List (%ld)",
                 static_cast<long>(reinterpret_cast<intptr_t>(engine)));
    for (const Row &row : kRows) {
        uint32_t version = 0;
        // The version stays 0 when the property call fails, so that row then logs as 0.000.00.
        int rc = KXGetPatternProperty(engine, KXPP_PATTERN_VERSION, row.prefix, &version);
        if (rc < 0 && row.spaced)
            SCANCTRL_LOG(KESP_LOG_ERR, "KXGetPatternProperty() failed = 0X%X",
                         static_cast<unsigned>(rc));
        else if (rc < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "KXGetPatternProperty() failed =0X%X",
                         static_cast<unsigned>(rc));
        // The same split as the version replies: 1234567 logs as 12.345.67.
        SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] %s%ld.%03d.%02d", row.label,
                     static_cast<long>(version / kVersionMajorUnit),
                     static_cast<int>((version / kVersionMinorUnit) % kVersionMinorRange),
                     static_cast<int>(version % kVersionMinorUnit));
    }
}

/* The index of the engine's major-type name in the malware-type table, or -1. A name
 * that fills the engine's field (cut by it) matches the table name it begins. */
int MalwareTypeIndex(const char *name)
{
    // The longest name the engine's field can hold together with a terminator.
    constexpr size_t kFieldText = KX_MAJOR_TYPE_NAME_SIZE - 1;
    size_t length = strlen(name);
    // The first table entry that matches wins, so the result is an index into
    // kesp_scan_malware_type_table. The result is -1 when no entry matches.
    for (int i = 0; i < KESP_MALWARE_TYPES; i++) {
        const char *known = kesp_scan_malware_type_table[i];
        if (strcmp(known, name) == 0)
            return i;
        // A name exactly as long as the field, and equal to the start of a longer table name,
        // counts as that name, since the engine would have cut it there. A shorter name must match
        // exactly.
        if (length == kFieldText && strlen(known) > kFieldText &&
            strncmp(known, name, kFieldText) == 0)
            return i;
    }
    return -1;
}

/* Logs every major type of the engine against the table; changes nothing. */
void CheckMajorTypes(KXHANDLE engine)
{
    KXMAJORTYPEQUERY query;
    memset(&query, 0, sizeof(query));
    // The first call, without an array, reports how many major types the engine knows. A count of
    // 0 or below stops the check.
    int count = KXGetPatternProperty(engine, KXPP_QUERY_MAJOR, nullptr, &query);
    if (count <= 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR KXGetPatternProperty(KXPP_QUERY_MAJOR) %d", count);
        return;
    }
    // The count comes from the engine, so the array is sized to it before the second call fills
    // it.
    auto *types = static_cast<KXMAJORTYPE *>(calloc(static_cast<size_t>(count), sizeof(KXMAJORTYPE)));
    if (types == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR malloc()");
        return;
    }
    /* The count call left the count in the query: only the array goes in. */
    query.mq_Types = types;
    // The second call fills the array; its answer is logged, then bounded by the first count
    // below.
    int filled = KXGetPatternProperty(engine, KXPP_QUERY_MAJOR, nullptr, &query);
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] The number of major types :(%d)", filled);
    /* Never more entries than the array holds, whatever the second answer says. */
    int usable = std::max(0, std::min(filled, count));
    for (int i = 0; i < usable; i++) {
        char name[KX_MAJOR_TYPE_NAME_SIZE + 1];
        // mt_Name may use its whole field without a terminator, so it is copied into a buffer one
        // byte longer and terminated there.
        memcpy(name, types[i].mt_Name, KX_MAJOR_TYPE_NAME_SIZE);
        name[KX_MAJOR_TYPE_NAME_SIZE] = '\0';
        // An unmatched name is logged as an error but stops nothing; every engine type is still
        // visited.
        int index = MalwareTypeIndex(name);
        if (index >= 0)
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] TELVEX(%d)[%s] kesp:(%d)[%s]", i, name, index,
                         kesp_scan_malware_type_table[index]);
        else
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] BUG!!! (%d) Name:%s", i, name);
    }
    free(types);
}

/* The tag text of a record that failed its check: one of the module's tags, else none
 * is read from it (a foreign first word may point anywhere). */
const char *KnownTagText(const void *record)
{
    // The module's tag addresses. They are compared by pointer identity, not by text.
    static const char *const kTags[] = {
        scanctrl_am_config_manager_tag, scanctrl_am_config_info_tag, scanctrl_am_vm_manager_tag,
        scanctrl_am_vm_tag,             scanctrl_am_engine_manager_tag, scanctrl_am_engine_tag,
    };
    // Reads the record's first pointer-sized word, so the record must be readable at least that
    // far. The word is only compared and never dereferenced.
    const char *first = *static_cast<const char *const *>(record);
    for (const char *tag : kTags)
        if (first == tag)
            return tag;
    // A first word that matches none of the tags is reported as "unknown".
    return "unknown";
}

/* Ends a failed manager creation: its engine quit once, the record freed. */
am_eng_info_t *AbandonManager(am_eng_info_t *manager)
{
    // Returns nullptr so that callers can write return AbandonManager(manager). Clearing the tag
    // before free stops the record from passing the manager check.
    QuitEngine(&manager->engine);
    manager->type_tag = nullptr;
    free(manager);
    return nullptr;
}

}  // namespace

extern "C" {

// Statically initialized and taken only through EngineLock, around KXInit, KXReadVirusPattern and
// KXQuit.
pthread_mutex_t am_engine_mutex = PTHREAD_MUTEX_INITIALIZER;

// Table order defines the indices that MalwareTypeIndex returns.
const char *const kesp_scan_malware_type_table[KESP_MALWARE_TYPES] = {
    "Joke",          "Trojan",            "Virus",       "Test_Virus",     "Spyware",
    "Packer",        "Generic",           "Other",       "Active Content", "Blocked File Type",
    "CVE Exploit",   "Heuristic File",    "CDF_",        "UDF_",           "Drensk",
    "Drensk Adc",    "Predictive Detection",
};

// The order is: engine version, engine init, pattern path, required main family, optional
// families, then diagnostics and quorel lists. Any failure up to and including the main family
// quits the engine and returns nullptr.
am_eng_info_t *am_engine_manager_new(int32_t quilm_enable, void *quilm_handle)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->am_vm_engine_manager_new()");
    auto *manager = static_cast<am_eng_info_t *>(calloc(1, sizeof(am_eng_info_t)));
    if (manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "pengine_manager calloc() failed.");
        return nullptr;
    }
    // The tag is set first so that the record is a valid manager for every later call that checks
    // it.
    manager->type_tag = scanctrl_am_engine_manager_tag;

    KXVERSION version;
    memset(&version, 0, sizeof(version));
    // When the engine version cannot be read it is zeroed, and the version text becomes "0.000.0".
    int rc = KXGetVersion(&version);
    if (rc < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXGetVersion() failed: %d", rc);
        memset(&version, 0, sizeof(version));
    }
    std::string version_text = EngineVersionText(version);
    SCANCTRL_LOG(KESP_LOG_CRIT, "[SCAN] TELVEX engine: %s", version_text.c_str());

    KXHANDLE engine = nullptr;
    {
        EngineLock lock;
        rc = KXInit(0, kProduct, nullptr, &engine);
    }
    // The handle is stored only on success, so AbandonManager never quits a handle that KXInit
    // reported as failed.
    if (rc == 0)
        manager->engine = engine;
    // The quilm handle is kept only when quilm is enabled. am_engine_new passes it on to every
    // configured engine and skips it while it is null.
    manager->quilm_handle = quilm_enable != 0 ? quilm_handle : nullptr;
    // The main family, and so the pattern that creation requires, is the cloud family with quilm
    // and the local family without it.
    const char *main_family = quilm_enable != 0 ? kCloudFamily : kLocalFamily;
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "am_vm_engine_manager_new(): KXInit() failed.");
        return AbandonManager(manager);
    }

    // pattern.info is emptied before any family is read, and the version is published before the
    // patterns are loaded.
    clear_pattern_info();
    SetScanEngineVersion(version_text.c_str());
    WriteEngineVersions();
    SetPaging(manager->engine);

    // The pattern path must be set before the folder can be searched; a failure ends creation.
    if (KXSetPatternPath(manager->engine, kPatternFolder) != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "am_vm_engine_manager_new(): KXSetPatternPath() failed.");
        return AbandonManager(manager);
    }
    LogNewestPattern(main_family, 0);
    LogNewestPattern(main_family, 1);

    char file_name[KX_PATTERN_FILE_NAME_SIZE] = "";
    // Unlike the optional families, a missing main family fails the whole creation.
    if (KXFindNewestPattern(manager->engine, kPatternFolder, main_family, file_name) < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%s", "TELVEX pattern not found.", main_family);
        return AbandonManager(manager);
    }
    file_name[sizeof(file_name) - 1] = '\0';
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] %s%s %s found.", "TELVEX pattern ", main_family,
                 file_name);
    {
        EngineLock lock;
        // The main family goes into the manager's pattern_set under the engine mutex, so it cannot
        // overlap another engine's init, read or quit.
        rc = KXReadVirusPattern(manager->engine, nullptr, main_family, &manager->pattern_set);
    }
    if (rc < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%s %d", "KXReadVirusPattern() failed. error: ",
                     main_family, rc);
        return AbandonManager(manager);
    }
    save_pattern_info(main_family, file_name);

    // The black and white families are always tried; the monitoring family is tried only without
    // quilm.
    LoadOptionalFamily(manager, kBlackFamily);
    LoadOptionalFamily(manager, kWhiteFamily);
    if (quilm_enable == 0)
        LoadOptionalFamily(manager, kMonitorFamily);

    // These diagnostics and quorel loads run after every family is read. Their results are not
    // checked, so they never fail creation.
    show_pattern_version(manager->engine);
    CheckMajorTypes(manager->engine);
    load_quorel_list(manager->engine, kQuorelCdfFile, SCTRL_QUOREL_CDF);
    load_quorel_list(manager->engine, kQuorelUdfFile, SCTRL_QUOREL_UDF);

    SCANCTRL_LOG(KESP_LOG_DEBUG, "<--am_vm_engine_manager_new()");
    return manager;
}

am_eng_info_t *am_engine_manager_delete(am_eng_info_t *manager)
{
    // A record that fails the check is returned as given and left untouched.
    if (am_engine_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "<--am_engine_manager_delete");
        return manager;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->am_engine_manager_delete");
    // Every configured engine is deleted first, each dropping its info's reference. The manager's
    // own engine, whose patterns they share, is quit only afterwards.
    for (GList *node = manager->m_enginelist; node != nullptr; node = node->next)
        am_engine_delete(static_cast<scanctrl_am_engine_t *>(node->data));
    g_list_free(manager->m_enginelist);
    // The list is cleared after its nodes are freed, so nothing on the record points to freed
    // engines.
    manager->m_enginelist = nullptr;
    QuitEngine(&manager->engine);
    manager->type_tag = nullptr;
    /* The caller gets its pointer back, as a value only: the record is gone. */
    auto address = reinterpret_cast<uintptr_t>(manager);
    free(manager);
    return reinterpret_cast<am_eng_info_t *>(address);
}

const char *am_engine_manager_check(const am_eng_info_t *manager)
{
    return scanctrl_tag_check(manager, scanctrl_am_engine_manager_tag);
}

// Creates a configured engine for every listed configuration info, for example when an engine
// manager starts after the infos already exist. Individual failures are not reported, and the
// result is 0 in every case.
int am_vm_engine_manager_start(scanctrl_am_config_manager_t *config_manager,
                               am_eng_info_t *engine_manager)
{
    if (scanctrl_am_config_manager_check(config_manager) == nullptr ||
        am_engine_manager_check(engine_manager) == nullptr)
        return 0;
    for (GList *node = config_manager->m_configlist; node != nullptr; node = node->next)
        am_engine_new(engine_manager, static_cast<scanctrl_am_config_info_t *>(node->data));
    return 0;
}

int sctrl_get_patterns_version(am_eng_info_t *manager, kesp_event *event)
{
    if (event == nullptr)
        return 0;
    // An invalid manager leaves the engine null, which gives an empty list. The event still
    // receives its result and free function.
    KXHANDLE engine = am_engine_manager_check(manager) != nullptr ? manager->engine : nullptr;
    kesp_patterns_version *list = nullptr;
    for (const PatternFamily &family : kPatternNames) {
        if (engine == nullptr)
            break;
        uint32_t version = 0;
        int rc = KXGetPatternProperty(engine, KXPP_PATTERN_VERSION, family.prefix, &version);
        if (rc < 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "KXGetPatternProperty() failed = 0X%X",
                         static_cast<unsigned>(rc));
            continue;
        }
        // A version of 0 marks a family with no loaded pattern, so no node is built for it.
        if (version == 0)
            continue;
        kesp_patterns_version *node = kesp_event_new_patterns_version();
        if (node == nullptr)
            continue;
        snprintf(node->name, sizeof(node->name), "%s", family.display_name);
        node->major = version / kVersionMajorUnit;
        node->minor = (version / kVersionMinorUnit) % kVersionMinorRange;
        node->build = version % kVersionMinorUnit;
        // The time defaults to now and is replaced by the modification time of the file "./prefix"
        // plus the minor in three digits when that file exists. For "cvblack." and minor 345 the
        // file is "./cvblack.345".
        node->time = sctrl_now_seconds();
        char path[64];
        snprintf(path, sizeof(path), "%s/%s%03u", kPatternFolder, family.prefix, node->minor);
        struct stat st;
        if (stat(path, &st) == 0)
            node->time = static_cast<uint64_t>(st.st_mtime);
        // Prepending reverses the table order in the finished list.
        node->next = list;
        list = node;
    }
    event->result = list;
    event->result_free = kesp_event_free_patterns_version;
    return 0;
}

int sctrl_get_engine_version(kesp_event *event)
{
    if (event == nullptr)
        return 0;
    KXVERSION version;
    memset(&version, 0, sizeof(version));
    kesp_patterns_version *record = nullptr;
    // A record is allocated only when KXGetVersion succeeds. On failure the event result is null,
    // with free as its release function.
    int rc = KXGetVersion(&version);
    if (rc < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXGetVersion() failed: %d", rc);
    else
        record = static_cast<kesp_patterns_version *>(calloc(1, sizeof(kesp_patterns_version)));
    if (record != nullptr) {
        snprintf(record->name, sizeof(record->name), "%s", kEngineVersionName);
        record->major = version.kv_Major;
        record->minor = version.kv_Minor;
        record->build = version.kv_Build;
        record->time = sctrl_now_seconds();
        char path[64];
        // The engine's time is the modification time of ./libtelvex.so, or the current time when
        // that file cannot be read.
        snprintf(path, sizeof(path), "%s/%s", kPatternFolder, kEngineLibraryFile);
        struct stat st;
        if (stat(path, &st) == 0)
            record->time = static_cast<uint64_t>(st.st_mtime);
    }
    event->result = record;
    event->result_free = free;
    return 0;
}

void am_engine_sap_init(void) { sapscan_scan_init(); }

void am_engine_sap_fini(void) { sapscan_scan_fini(); }

}  // extern "C"

/* ================================================================ configured engines */

namespace {

/* The Telvex-X switch of the last global configuration; 0 before the first. */
int32_t g_telvexx_global = 0;

/* A flag setting taken from one bit of the configuration's flags. */
struct FlagSetting {
    // The KX setter that takes 0 or 1.
    int (*set)(KXHANDLE, int32_t);
    // The bit of the configuration's flags that gives the value.
    unsigned bit;
    // The log text used when the setter returns a negative result.
    const char *failure;
};

// Bits 0 to 10, applied before the archive settings. With flags 0x101, ACTIVE_SCAN (bit 0) and
// EXTRACT_ARCHIVE (bit 8) are set to 1 and every other row to 0.
const FlagSetting kLeadingFlags[] = {
    {KXSetActiveScanFlag, 0, "am_engine_set_config() failed: ACTIVE_SCAN"},
    {KXSetBackupEncodeFlag, 1, "am_engine_set_config() failed: BACKUP_ENCODE"},
    {KXSetCleanBackupFlag, 2, "am_engine_set_config() failed: CLEAN_BACKUP"},
    {KXSetCleanZipFlag, 3, "am_engine_set_config() failed: CLEAN_ZIP"},
    {KXSetDecodeFlag, 4, "am_engine_set_config() failed: DECODE"},
    {KXSetEncryptTempFileFlag, 5, "am_engine_set_config() failed: ENCRYPT_TEMP_FILE"},
    {KXSetExpandLiteFlag, 6, "am_engine_set_config() failed: EXPAND_LITE"},
    {KXSetExtractAmgFlag, 7, "am_engine_set_config() failed: EXTRACT_AMG"},
    {KXSetExtractArchiveFlag, 8, "am_engine_set_config() failed: EXTRACT_ARCHIVE"},
    {KXSetKeepDecompressFileFlag, 9, "am_engine_set_config() failed: KEEP_DECOMPRESS_FILE"},
    {KXSetLogFlag, 10, "am_engine_set_config() failed: LOG"},
};

// Bits 14 to 18, applied after the archive settings. Bits 11 to 13 are not read by either table.
const FlagSetting kTrailingFlags[] = {
    {KXSetRedAlertFlag, 14, "am_engine_set_config() failed: RED_ALERT"},
    {KXSetScanBPFlag, 15, "am_engine_set_config() failed: SCAN_BP"},
    {KXSetScanMemoryFlag, 16, "am_engine_set_config() failed: SCAN_MEMORY"},
    {KXSetSmartDecompressFlag, 17, "am_engine_set_config() failed: SMART_DECOMPRESS"},
    {KXSetFlenmoFlag, 18, "am_engine_set_config() failed: FLENMO"},
};

void SetFlags(KXHANDLE engine, uint32_t flags, const FlagSetting *rows, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // Every row is always set, so a clear bit actively turns that setting off rather than
        // leaving an earlier value.
        if (rows[i].set(engine, static_cast<int32_t>((flags >> rows[i].bit) & 1u)) < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "%s", rows[i].failure);
    }
}

/* A KXSetConfig setting; refused when the result is not 0. */
void SetConfigValue(KXHANDLE engine, uint32_t id, int32_t value, const char *failure)
{
    // The previous value is filled in by KXSetConfig and then discarded.
    int32_t previous = 0;
    if (KXSetConfig(engine, id, value, &previous) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "%s", failure);
}

/* Bit value 1 of extlist_match_flags: the extension lists apply inside archives too. */
constexpr uint32_t kListsInArchives = 1u;

void AddExtensions(KXHANDLE engine, gchar **extensions, int (*add)(KXHANDLE, const char *),
                   const char *name)
{
    // A null vector adds nothing. Each item is logged at debug level whatever its result, and
    // failures are logged as errors as well.
    for (size_t i = 0; extensions != nullptr && extensions[i] != nullptr; i++) {
        int rc = add(engine, extensions[i]);
        if (rc < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%s) failed (%d)", name, extensions[i], rc);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%s) return (%d)", name, extensions[i], rc);
    }
}

/* Which members of archives are scanned: only the listed extensions, or all but the
 * excluded ones. */
void SetArchiveExtensions(const scanctrl_am_config_info_t *info, KXHANDLE engine)
{
    // Bit value 1 of extlist_match_flags decides whether the extension lists reach into archives
    // at all.
    bool in_archives = (info->extlist_match_flags & kListsInArchives) != 0;
    // Include mode: with a process list and the bit set, only the listed extensions inside
    // archives are processed. The include table is cleared before it is refilled, so no earlier
    // entries remain.
    if (info->extlist_Process != nullptr && in_archives) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] Disable all files flag in compressed file.");
        if (KXSetProcessAllFileInArcFlag(engine, 0) < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXSetProcessAllFileInArcFlag(0) failed.");
        if (KXClearArchProcessExtNameTable(engine) < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXClearArchProcessExtNameTable() failed.");
        AddExtensions(engine, info->extlist_Process, KXAddArchProcessExtName,
                      "KXAddArchProcessExtName");
        return;
    }
    // Otherwise every archive member is processed, minus an exclude list that is applied only when
    // the bit is set. With exclude {"exe"} and flags 1, everything but exe members is scanned;
    // with flags 0, nothing is excluded.
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] Enable all files flag in compressed file.");
    if (KXSetProcessAllFileInArcFlag(engine, 1) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXSetProcessAllFileInArcFlag(1) failed.");
    if (KXClearArchProcessExcludeExtNameTable(engine) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXClearArchProcessExcludeExtNameTable() failed.");
    if (info->extlist_ProcessExclude != nullptr && in_archives)
        AddExtensions(engine, info->extlist_ProcessExclude, KXAddArchProcessExcludeExtName,
                      "KXAddArchProcessExcludeExtName");
}

/* An extract limit: the module option when it is not -1, else the configuration's; a
 * limit from the option is read back. */
struct ExtractLimit {
    // The module option, where -1 defers to the configuration.
    const int *option;
    // A member pointer naming the configuration's own value for this limit.
    int32_t kesp_am_config::*value;
    int (*set)(KXHANDLE, int32_t, int32_t *);
    int (*get)(KXHANDLE, int32_t *);
    const char *failure;
    const char *getter;
};

const ExtractLimit kExtractLimits[] = {
    {&sctrl_extract_file_count, &kesp_am_config::extract_file_count, KXSetExtractFileCountLimit,
     KXGetExtractFileCountLimit, "am_engine_set_config():  KXSetExtractFileCountLimit() failed.",
     "KXGetExtractFileCountLimit"},
    {&sctrl_extract_file_ratio, &kesp_am_config::extract_file_ratio, KXSetExtractFileRatioLimit,
     KXGetExtractFileRatioLimit, "am_engine_set_config(): KXSetExtractFileRatioLimit() failed.",
     "KXGetExtractFileRatioLimit"},
    {&sctrl_extract_file_size, &kesp_am_config::extract_file_size, KXSetExtractFileSizeLimit,
     KXGetExtractFileSizeLimit, "am_engine_set_config(): KXSetExtractFileSizeLimit() failed.",
     "KXGetExtractFileSizeLimit"},
};

void SetExtractLimits(const kesp_am_config *config, KXHANDLE engine)
{
    for (const ExtractLimit &limit : kExtractLimits) {
        int option = *limit.option;
        // For example, with sctrl_extract_file_count set to 500 the limit is 500 whatever the
        // configuration says. With -1 the configuration's extract_file_count is used.
        int32_t value = option != -1 ? option : config->*limit.value;
        int32_t previous = 0;
        if (limit.set(engine, value, &previous) < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "%s", limit.failure);
        // Only a limit that came from the module option is read back and logged.
        if (option == -1)
            continue;
        int32_t now = 0;
        int rc = limit.get(engine, &now);
        if (rc < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s() failed (%d)", limit.getter, rc);
        else
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] %s(%d)", limit.getter, static_cast<int>(now));
    }
}

/* Telvex-X scanning: the option decides (0 off, -1 the global configuration, any other
 * value on); the engine's setting is read back. */
void SetTelvexX(KXHANDLE engine)
{
    // The global switch last stored by telvexx_set_config, or 0 before any global configuration
    // arrives.
    int32_t global = __atomic_load_n(&g_telvexx_global, __ATOMIC_SEQ_CST);
    int option = sctrl_telvexx_enable;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[TELVEXX] global telvexx = %d, kesp telvexx = %d",
                 static_cast<int>(global), option);
    // Option -1 with global 3 gives 1, option 2 gives 1 and option 0 gives 0; the result is always
    // 0 or 1.
    int32_t value = option == -1 ? (global != 0 ? 1 : 0) : (option != 0 ? 1 : 0);
    if (value != 0)
        SCANCTRL_LOG(KESP_LOG_INFO, "[TELVEXX] TELVEXX enable. << %s", "am_engine_set_config");
    else
        SCANCTRL_LOG(KESP_LOG_INFO, "[TELVEXX] TELVEXX disable. << %s", "am_engine_set_config");
    SetConfigValue(engine, KXCFG_TELVEXX_SCAN_FLAG, value,
                   "[TELVEXX] KXSetConfig() failed - KXCFG_TELVEXX_SCAN_FLAG");

    KXCONFIGQUERY query;
    // cq_Size tells the engine the size of the query structure. The details read back are only
    // logged.
    query.cq_Size = sizeof(KXCONFIGQUERY);
    query.cq_Value = 0;
    int rc = KXGetConfigEx(engine, KXCFG_TELVEXX_DETAILS, &query);
    SCANCTRL_LOG(KESP_LOG_INFO, "[TELVEXX] telvexx get details telvexXEnableFlag=%x, rc=%d",
                 static_cast<unsigned>(query.cq_Value), rc);
}

/* The rule exclusions: rule names separated by ";", empty pieces skipped. */
void SetRuleExclusions(const kesp_am_config *config, KXHANDLE engine)
{
    const char *text = config->brenic_rule_exclusion;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "Handling BRENIC rule exclusion: brenicRuleExclusion=%s",
                 text != nullptr ? text : "(null)");
    // When exclusion is disabled or the text is null, no rule is added.
    if (config->brenic_rule_exclusion_enabled == 0 || text == nullptr)
        return;
    // A copy is needed because strtok_r writes terminators into the text it splits.
    char *copy = strdup(text);
    if (copy == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "No memory allocated for adding BRENIC rule exclusion setting");
        return;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG,
                 "Before adding BRENIC rule exlusion: brenicRuleExclusion=%s, tmpRuleExclusion=%s",
                 text, copy);
    char *state = nullptr;
    // strtok_r skips empty pieces, so "r1;;r2" yields r1 and r2. Each rule is added on its own,
    // and a failed rule does not stop the others.
    for (char *rule = strtok_r(copy, ";", &state); rule != nullptr;
         rule = strtok_r(nullptr, ";", &state)) {
        if (KXSetConfigEx(engine, KXCFG_BRENIC_RULE_EXCLUSION, rule, 0) == 0)
            SCANCTRL_LOG(KESP_LOG_INFO, "Add BRENIC rule exclusion success, rule_name=%s", rule);
        else
            SCANCTRL_LOG(KESP_LOG_ERR, "Add BRENIC rule exclusion failed, rule_name=%s", rule);
    }
    free(copy);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "Add BRENIC rule exlusion done");
}

/* Ends a failed engine creation: its handle quit once, the record freed. */
scanctrl_am_engine_t *AbandonEngine(scanctrl_am_engine_t *engine)
{
    // The info is not touched on this path: its reference and m_pengine are set only after every
    // point where creation can fail.
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "am_engine_new()", static_cast<void *>(engine));
    QuitEngine(&engine->engine);
    engine->type_tag = nullptr;
    free(engine);
    return nullptr;
}

/* A callback registration; refused when the result is negative. */
template <typename Callback>
bool Register(KXHANDLE engine, int (*registration)(KXHANDLE, Callback), Callback callback,
              const char *failure)
{
    // Any result of 0 or above counts as success.
    int rc = registration(engine, callback);
    if (rc >= 0)
        return true;
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", failure, rc);
    return false;
}

}  // namespace

extern "C" {

// Builds one configured engine for an info: init, quilm handle, shared patterns, callbacks, then
// settings. Only a fully built engine is linked to the info and to the manager's list.
scanctrl_am_engine_t *am_engine_new(am_eng_info_t *manager, scanctrl_am_config_info_t *info)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->am_engine_new()");
    if (am_engine_manager_check(manager) == nullptr || am_config_info_check(info) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] am_engine_new(): engine manager %p or configuration %p refused",
                     static_cast<void *>(manager), static_cast<void *>(info));
        return nullptr;
    }
    auto *engine = static_cast<scanctrl_am_engine_t *>(calloc(1, sizeof(scanctrl_am_engine_t)));
    if (engine == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "am_engine_new()", nullptr);
        return nullptr;
    }
    // The tag is set before any failure point, so am_engine_check accepts the record in
    // am_engine_set_config later on.
    engine->type_tag = scanctrl_am_engine_tag;
    engine->m_pconfig_info = info;

    KXHANDLE handle = nullptr;
    int rc;
    {
        EngineLock lock;
        rc = KXInit(0, kProduct, nullptr, &handle);
    }
    // Any negative result fails this init, unlike the manager, whose init fails on any non-zero
    // result.
    if (rc < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "am_vm_engine_manager_init(): KXInit() failed.");
        return AbandonEngine(engine);
    }
    engine->engine = handle;

    SetPaging(engine->engine);

    // A quilm handle is passed to the engine, and a failure to set it abandons the engine. Without
    // quilm this step is only logged.
    if (manager->quilm_handle != nullptr) {
        rc = KXSetConfigEx(engine->engine, KXCFG_QUILM_HANDLE, manager->quilm_handle, 0);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p) %d", "KXSetConfigEx", manager->quilm_handle, rc);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s0X%X", "KXSetConfigEx() failed =",
                         static_cast<unsigned>(rc));
            return AbandonEngine(engine);
        }
    } else {
        SCANCTRL_LOG(KESP_LOG_INFO, "pengine_manager->m_pquilm_handle == NULL");
    }

    {
        EngineLock lock;
        // Reading with the manager's engine as source and no prefix shares the manager's loaded
        // patterns instead of loading files again. It runs under the mutex, like every pattern
        // read.
        rc = KXReadVirusPattern(engine->engine, manager->engine, nullptr, nullptr);
    }
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d",
                     "am_vm_engine_manager_init(): KXReadVirusPattern() failed. error code: ", rc);
        return AbandonEngine(engine);
    }

    // The registrations stop at the first failure because of the short-circuit, and that failure
    // abandons the engine.
    if (!Register<KXPROCESSFILECB>(
            engine->engine, KXSetProcessFileCallBackFunc,
            sctrl_process_file,
            "sctrl_engine_scanfile_local(): KXSetProcessFileCallBackFunc() failed. error code: ") ||
        !Register<KXPREEXTRACTCB>(
            engine->engine, KXSetPreExtractArchFunc, sctrl_pre_exact_arch,
            "sctrl_engine_scanfile_local(): KXSetPreExtractArchFunc() failed. error code: ") ||
        !Register<KXPOSTEXTRACTCB>(
            engine->engine, KXSetPostExtractArchFunc,
            sctrl_post_exact_arch,
            "sctrl_engine_scanfile_local(): KXSetPostExtractArchFunc() failed. error code: ") ||
        !Register<KXOLEEMBEDCB>(
            engine->engine, KXSetOleEmbedCallBackFunc,
            sctrl_process_ole_embed,
            "sctrl_engine_scanfile_local(): KXSetOleEmbedCallBackFunc() failed. error code: "))
        return AbandonEngine(engine);

    // The settings are applied before the engine is published, while no other thread can hold the
    // handle.
    am_engine_set_config(info, engine);
    // Linking the engine to the info, counting the engine's reference and listing the engine
    // happen together, after every failure point. A failed creation therefore changes neither the
    // info nor the manager.
    info->m_pengine = engine;
    am_config_info_ref_inc(info);
    manager->m_enginelist = g_list_prepend(manager->m_enginelist, engine);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "<--am_engine_new()");
    return engine;
}

scanctrl_am_config_info_t *am_engine_set_config(scanctrl_am_config_info_t *info,
                                                scanctrl_am_engine_t *engine)
{
    // When either check fails nothing is set; the info is returned in every case.
    if (am_config_info_check(info) == nullptr || am_engine_check(engine) == nullptr)
        return info;
    kesp_am_config *config = info->m_pconfig;
    KXHANDLE h = engine->engine;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p, %ld)", "-->am_engine_set_config",
                 static_cast<void *>(config), static_cast<long>(reinterpret_cast<intptr_t>(h)));
    uint32_t flags = config->flags;

    // The order matters. The leading flags are set first, then all-files scanning with an empty
    // exclusion table, then the archive lists, and only then the trailing flags.
    SetFlags(h, flags, kLeadingFlags, sizeof(kLeadingFlags) / sizeof(kLeadingFlags[0]));
    /* Every file is scanned, whatever its extension: the lists act in the exclusions. */
    if (KXSetProcessAllFileFlag(h, 1) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXSetProcessAllFileFlag(1) failed.");
    if (KXClearProcessExcludeExtNameTable(h) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXClearProcessExcludeExtNameTable() failed.");
    SetArchiveExtensions(info, h);
    SetFlags(h, flags, kTrailingFlags, sizeof(kTrailingFlags) / sizeof(kTrailingFlags[0]));

    if (KXSetDecompressLayer(h, config->scanlayer_decompress) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d",
                     "am_engine_set_config(): KXSetDecompressLayer() failed. (It should be 1~20) "
                     "value: ",
                     static_cast<int>(config->scanlayer_decompress));
    if (KXSetOleEmbedScanLayer(h, config->scanlayer_ole) < 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetOleEmbedScanLayer() failed.");
    SetExtractLimits(config, h);

    // The grey-area value is 255 with spyware detection on and 0 without. It is also written back
    // into the info's configuration.
    int32_t grey = config->cfg_spyware != 0 ? 255 : 0;
    config->cfg_greyarea = grey;
    SetConfigValue(h, KXCFG_GREY_FLAG, grey,
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_GREY_FLAG");
    SetConfigValue(h, KXCFG_PRODUCT_ID, static_cast<int32_t>(config->cfg_product_id),
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_PRODUCT_ID");
    SetConfigValue(h, KXCFG_PETRAP_SENSITIVITY, config->cfg_PETrapSensitivity,
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_PETRAP_SENSITIVITY");
    // These values are narrowed to signed 8 bits before being passed on, so only their low byte
    // reaches the engine.
    SetConfigValue(h, KXCFG_PTN_OPTION_FLAG, static_cast<int8_t>(config->cfg_ScriptPatternOption),
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_PTN_OPTION_FLAG");
    SetConfigValue(h, KXCFG_MAILTRAP_FLAG, static_cast<int8_t>(config->cfg_MailTrap),
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_MAILTRAP_FLAG");
    SetConfigValue(h, KXCFG_AGGRESSIVE_FLAG, static_cast<int8_t>(config->cfg_aggressive),
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_AGGRESSIVE_FLAG");
    // The policy category flag is set to 1 for every configuration.
    SetConfigValue(h, KXCFG_POLICY_CATEGORY_FLAG, 1,
                   "am_engine_set_config(): KXSetConfig() failed - KXCFG_POLICY_CATEGORY_FLAG");

    if (KXSetVirusHospitalPath(h, config->path_hospital) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetVirusHospitalPath() failed.");
    if (KXSetTempPath(h, config->path_tmp) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetTempPath() failed.");
    if (KXSetHeuristicLevel(h, static_cast<int16_t>(config->heuristic_level)) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetHeuristicLevel() failed.");
    if (KXSetMemoryDecompressSize(h, static_cast<uint32_t>(config->memory_decompress_size)) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetMemoryDecompressSize() failed.");
    if (KXSetKXVerboseLevel(h, config->verbose_level) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetKXVerboseLevel() failed.");
    if (KXSetStripMacroFlag(h, config->cfg_strip_macro) != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_set_config(): KXSetStripMacroFlag() failed.");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] KXGetKeepDecompressFileFlag= %d",
                 KXGetKeepDecompressFileFlag(h));

    // Macro scanning follows the configuration's OLE switch in both directions.
    if (config->cfg_scanole != 0) {
        if (KXSetScanMacroFlag(h, 1) < 0)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXSetScanMacroFlag(1) failed.");
    } else if (KXSetScanMacroFlag(h, 0) < 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] KXSetScanMacroFlag(0) failed.");
    }
    // The quorel flag is only ever set to 1 here, never cleared, and only when the configuration
    // enables detection.
    if (config->soDetectionEnabled != 0)
        SetConfigValue(h, KXCFG_QUOREL_FLAG, 1, "KXSetConfig() failed - KXCFG_QUOREL_FLAG");
    // TelvexX, multi-detection, the aggressive level and rule exclusions come last, after every
    // other setting.
    SetTelvexX(h);
    SetConfigValue(h, KXCFG_ENABLE_MULTI_DETECTION_FLAG, 1,
                   "KXSetConfig() failed - KXCFG_ENABLE_MULTI_DETECTION_FLAG");
    SetConfigValue(h, KXCFG_BRENIC_AGGRESSIVE_LEVEL, config->cfg_brenic_aggressive_level,
                   "KXSetConfig() failed - KXCFG_BRENIC_AGGRESSIVE_LEVEL");
    SetRuleExclusions(config, h);

    SCANCTRL_LOG(KESP_LOG_DEBUG, "Handling BRENIC rule exclusion done");
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s", "<--am_engine_set_config()");
    return info;
}

scanctrl_am_engine_t *am_engine_delete(scanctrl_am_engine_t *engine)
{
    // A record that fails the check is returned as given and left untouched.
    if (am_engine_check(engine) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "am_engine_delete", static_cast<void *>(engine));
        return engine;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->am_engine_delete()");
    // The handle is quit under the mutex before the info is released.
    QuitEngine(&engine->engine);
    scanctrl_am_config_info_t *info = engine->m_pconfig_info;
    if (info != nullptr) {
        /* An info still pointing here loses its engine (a newer one is left alone). */
        scanctrl_am_engine_t *expected = engine;
        // The exchange clears m_pengine only while it still equals this engine.
        __atomic_compare_exchange_n(&info->m_pengine, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        // Drops the reference that am_engine_new added for this engine.
        am_config_info_ref_dec(info);
    }
    engine->type_tag = nullptr;
    auto address = reinterpret_cast<uintptr_t>(engine); /* given back as a value only */
    free(engine);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "<--am_engine_delete()");
    return reinterpret_cast<scanctrl_am_engine_t *>(address);
}

const char *am_engine_check(const scanctrl_am_engine_t *engine)
{
    // A null engine gets its own log line; the tag check is skipped for it.
    if (engine == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "am_engine_check() faile, pam_engine = NULL.");
        return nullptr;
    }
    const char *tag = scanctrl_tag_check(engine, scanctrl_am_engine_tag);
    if (tag == nullptr)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%p typeinfo=[%s]", "am_engine_check() failed pam_engine=",
                     static_cast<const void *>(engine), KnownTagText(engine));
    return tag;
}

kesp_global_config *telvexx_set_config(kesp_global_config *global_config)
{
    // A null configuration leaves the stored switch as it was. The switch is read by SetTelvexX,
    // so it takes effect only for engines configured afterwards.
    if (global_config != nullptr)
        __atomic_store_n(&g_telvexx_global, static_cast<int32_t>(global_config->telvexx_enabled),
                         __ATOMIC_SEQ_CST);
    return global_config;
}

}  // extern "C"

EngineLock::EngineLock()
{
    // The lock result is logged on failure rather than aborting, and m_locked records whether the
    // lock was taken.
    int rc = pthread_mutex_lock(&am_engine_mutex);
    if (rc != 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] lock am_engine_mutex failed: %s(%d)", strerror(rc), rc);
    m_locked = rc == 0;
}

EngineLock::~EngineLock()
{
    // The mutex is unlocked only when the constructor actually locked it, so a failed lock is
    // never followed by an unlock.
    if (m_locked)
        pthread_mutex_unlock(&am_engine_mutex);
}
