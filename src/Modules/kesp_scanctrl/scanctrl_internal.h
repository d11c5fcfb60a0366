/* Scan control (libkesp_scanctrl, module 0x47d000): the module's one internal header.
 *
 * It holds what the units of the module share and nothing else:
 *   - the records every unit may reach (module context, scan object, engine manager and
 *     engine, configuration manager and info, VM registry and VM record), each of the
 *     tagged ones beginning with its type tag;
 *   - the module options with their defaults (parsed by the front unit from the module's
 *     argument string) and the other process-wide values of the module;
 *   - every function that one part of scan control calls in another, grouped by the
 *     unit that owns it.
 *
 * Units (one source file each): scanctrl_kesp_module (front and events), scanctrl_main
 * (scan objects, scan path), scanctrl_am_config (configuration infos, exclusions),
 * scanctrl_am_vm (VM registry), scanctrl_am_engine (engine manager, configured engines,
 * callbacks, actions, object-info nodes), scanctrl_quorel (quorel list files), quarantine,
 * cvdt (data-type table), scanctrl_hash_values, scanctrl_c_iface (engine versions file),
 * scanctrl_am_sap and sapscan_scan (active content).
 *
 * Type tags. Every tagged record begins with a pointer to one of the texts below. A
 * check compares that pointer with the text's address, never the text itself, so a
 * record of another kind (or of another copy of the module) fails it even when it carries
 * an equal text. The texts are C++17 inline variables: one object, one address, in the
 * whole module.
 *
 * Locking: sctrl_mutex (front unit) guards the context, the scan-object table and both
 * registries; reference counts of configuration infos change by atomic compare-and-swap
 * from any thread; the data-type table is written only while the module initialises or
 * ends. */
#ifndef SCANCTRL_INTERNAL_H
#define SCANCTRL_INTERNAL_H

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <set>
#include <string>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_scan_payload.h"

/* The scan engine's handle (the same declaration as the engine's own header). */
typedef void *KXHANDLE;

/* ---------------------------------------------------------------- type tags */

inline constexpr char scanctrl_am_config_manager_tag[] = "scanctrl_am_config_manager_t";
inline constexpr char scanctrl_am_config_info_tag[] = "scanctrl_am_config_info_t";
inline constexpr char scanctrl_am_vm_manager_tag[] = "scanctrl_am_vm_manager_t";
inline constexpr char scanctrl_am_vm_tag[] = "scanctrl_am_vm_t";
inline constexpr char scanctrl_am_engine_manager_tag[] = "scanctrl_am_engine_manager_t";
inline constexpr char scanctrl_am_engine_tag[] = "scanctrl_am_engine_t";

/* The check every tagged record shares: the tag when record is set and its first word
 * is the address of tag, else none. Reads one pointer of the record, nothing more. */
static inline const char *scanctrl_tag_check(const void *record, const char *tag)
{
    if (record == nullptr)
        return nullptr;
    return *static_cast<const char *const *>(record) == tag ? tag : nullptr;
}

/* ---------------------------------------------------------------- records */

/* Slots of the scan-object table; access_index SCTRL_MAX_OBJS = no scan object yet. */
#define SCTRL_MAX_OBJS 8
/* States of a scan object. */
#define SCTRL_STATE_INIT 1
#define SCTRL_STATE_RUNNING 2

/* Profiles of scans and queries. */
#define SCTRL_PROFILE_REALTIME 1
#define SCTRL_PROFILE_MANUAL 2
#define SCTRL_PROFILE_SCHEDULED 3

/* Real-time slots of a VM record: one per hour of the week, weekday x 24 + hour with
 * Sunday 0; with the manual and the scheduled slot, 170 slots in all. */
#define SCTRL_VM_RT_SLOTS KESP_HOURS_PER_WEEK
#define SCTRL_VM_SLOTS (SCTRL_VM_RT_SLOTS + 2)

/* The cloud-scan client (libkesp_quilm): its operations table and context are declared
 * by its own header, kesp_quilm/kesp_quilm.h, which the units that call it include. */
struct _quilm_module_ope;
struct kesp_quilm_ctx;
struct _sctrl_obj;
struct _am_eng_info;
struct _scanctrl_am_engine;
struct _scanctrl_am_config_manager;
struct _scanctrl_am_vm_manager;

/* Payload of the configuration queries (0x47d008, 0x47d00f): 56 bytes, freed with free. */
typedef struct kesp_vm_profile_query {
    char vm_id[KESP_VM_ID_SIZE]; /* at most 47 characters */
    int32_t profile_type;        /* SCTRL_PROFILE_* */
    int32_t reserved;
} kesp_vm_profile_query;
static_assert(sizeof(kesp_vm_profile_query) == 56, "profile query size");

/* The module context, one per module instance (front unit). */
typedef struct _sctrl_manager {
    uint16_t max_objs;     /* usable slots of sctrl_obj, 1 to SCTRL_MAX_OBJS */
    uint16_t access_index; /* the current scan object; SCTRL_MAX_OBJS = none */
    uint16_t working_objs; /* scan objects alive, the current one and retired ones */
    struct _sctrl_obj *sctrl_obj[SCTRL_MAX_OBJS];
    struct _scanctrl_am_config_manager *m_pconfig_manager;
    struct _scanctrl_am_vm_manager *m_pvm_manager;
    void *quilm_lib; /* set only when the cloud-scan client was opened by name */
    struct _quilm_module_ope *quilm_ops;
    struct kesp_quilm_ctx *quilm_ctx;
    int32_t quilm_enable;
    int32_t max_file_scan_size_mb;
    int32_t conf_from_agent;
    uint8_t is_stopping;
    /* 1 while a global configuration has failed to start a first engine: the one that
     * starts it then says the engine is loaded, so the configurations are sent again. */
    uint8_t engine_start_failed;
} sctrl_manager_t;

/* A scan object: owns one engine manager; scans run on the current one. */
typedef struct _sctrl_obj {
    uint8_t threads;  /* events in flight on the object */
    uint8_t shutdown; /* 1 once retired */
    uint8_t state;    /* SCTRL_STATE_* */
    struct _am_eng_info *eng_info;
    sctrl_manager_t *manager;
    int32_t quilm_enable;
} sctrl_obj_t;

/* The engine manager of a scan object: the engine with the shared patterns and the
 * list of configured engines, newest first. */
typedef struct _am_eng_info {
    const char *type_tag; /* scanctrl_am_engine_manager_tag */
    KXHANDLE engine;
    uint64_t pattern_set;
    GList *m_enginelist; /* of scanctrl_am_engine_t */
    void *quilm_handle;  /* the cloud-scan client's query handle, or none */
} am_eng_info_t;

/* One configured engine per configuration info. */
typedef struct _scanctrl_am_engine {
    const char *type_tag;                            /* scanctrl_am_engine_tag */
    struct _scanctrl_am_config_info *m_pconfig_info; /* holds one reference */
    KXHANDLE engine;
} scanctrl_am_engine_t;

/* The list of configuration infos (newest first) and the id counter. */
typedef struct _scanctrl_am_config_manager {
    const char *type_tag; /* scanctrl_am_config_manager_tag */
    GList *m_configlist;  /* of scanctrl_am_config_info_t */
    volatile int32_t m_id_counter;
    sctrl_manager_t *m_sctrl_manager; /* set by the module's init */
} scanctrl_am_config_manager_t;

/* One configuration as scans use it: the owned copy, its lists split into string
 * vectors (NULL-terminated, owned, freed with g_strfreev; an absent list is a missing
 * vector, never an empty one), its engine and its reference count. Never changed after
 * it is built. */
typedef struct _scanctrl_am_config_info {
    const char *type_tag; /* scanctrl_am_config_info_tag */
    kesp_am_config *m_pconfig;
    gint64 m_create_time; /* real time in microseconds, set at creation */
    gint64 m_update_time; /* the same */
    volatile int32_t ref; /* engine + VM slots + scans in progress */
    scanctrl_am_engine_t *m_pengine;
    gchar **scan_dir_array;
    gchar **exception_file_list;
    gchar **exception_dir_list;
    gchar **exception_proc_list;
    gchar **exception_proc_list_array_wildcard;
    int32_t exception_proc_list_array_wildcard_count; /* entries + 1; 0 when absent */
    gchar **extlist_ProcessExclude;
    gchar **extlist_ProcessBlock;
    gchar **extlist_Process;
    gchar **mime_typelist_ProcessExclude;
    gchar **mime_typelist_ProcessBlock;
    gchar **mime_typelist_Process;
    uint32_t extlist_match_flags; /* the configuration's engine_value */
} scanctrl_am_config_info_t;

/* The list of VM records, newest first. */
typedef struct _scanctrl_am_vm_manager {
    const char *type_tag; /* scanctrl_am_vm_manager_tag */
    GList *m_vmlist;      /* of scanctrl_am_vm_t */
} scanctrl_am_vm_manager_t;

/* One configured VM: which configuration info applies to which scan. A fixed block,
 * copied as a whole; each non-empty slot of a listed record holds one reference. */
typedef struct _scanctrl_vm {
    const char *type_tag;        /* scanctrl_am_vm_tag */
    char vm_id[KESP_VM_ID_SIZE]; /* may fill all 48 bytes: read it bounded */
    int32_t conf_from_agent;
    scanctrl_am_config_info_t *rt_config[SCTRL_VM_RT_SLOTS];
    scanctrl_am_config_info_t *ms_config; /* manual scans */
    scanctrl_am_config_info_t *ss_config; /* scheduled scans */
} scanctrl_am_vm_t;

static_assert(offsetof(scanctrl_am_vm_t, vm_id) == 8, "VM record layout");
static_assert(offsetof(scanctrl_am_vm_t, conf_from_agent) == 56, "VM record layout");
static_assert(offsetof(scanctrl_am_vm_t, rt_config) == 64, "VM record layout");
static_assert(offsetof(scanctrl_am_vm_t, ms_config) == 64 + 8 * SCTRL_VM_RT_SLOTS,
              "VM record layout");
static_assert(sizeof(scanctrl_am_vm_t) == 80 + 8 * SCTRL_VM_RT_SLOTS, "VM record size");

/* A row of the data-type table (cvdt). The built-in rows point at constant texts; the
 * rows of the table read from dt.ini own heap copies. */
typedef struct scanctrl_dt_row {
    int32_t major;
    int32_t minor; /* -1 = any minor */
    const char *mime_type;
    const char *ext_expected; /* ";doc;dot;" or "*" */
    const char *ext_list;     /* ";txt;msg;" or "*" */
} scanctrl_dt_row;

KESP_C_BEGIN

/* ---------------------------------------------------------------- module options
 * Parsed from the module's argument string by the front unit ("key=value,..."); the
 * defaults below are the values until then. Exported under these names. */
#define SCTRL_DEFAULT_MAX_OBJS SCTRL_MAX_OBJS
#define SCTRL_DEFAULT_MMAP_THRESHOLD 4096
#define SCTRL_DEFAULT_AUDIT_PERFORMANCE 0
#define SCTRL_DEFAULT_EXTRACT_FILE_COUNT (-1) /* -1: the configuration's value */
#define SCTRL_DEFAULT_EXTRACT_FILE_RATIO (-1)
#define SCTRL_DEFAULT_EXTRACT_FILE_SIZE (-1)
#define SCTRL_DEFAULT_ACTIVE_CONTENT_QUICK 0
#define SCTRL_DEFAULT_DEBUG_CVDT 0
#define SCTRL_DEFAULT_VIRUS_INFO_COUNT 2147483647
#define SCTRL_DEFAULT_OBJECT_INFO_COUNT 2147483647
#define SCTRL_DEFAULT_ERROR_INFO_COUNT 2147483647
#define SCTRL_DEFAULT_DEBUG_READ_UNIT 2147483647
#define SCTRL_DEFAULT_BRENIC_PAGING_ENABLE 1
#define SCTRL_DEFAULT_TELVEXX_ENABLE (-1) /* -1: the global configuration decides */
#define SCTRL_DEFAULT_FILETYPE_CACHE_ENABLE 0
#define SCTRL_DEFAULT_QUILM_TRY_UPDATE 1
#define SCTRL_DEFAULT_PROCESS_WILDCARD_EXCLUSION_ENABLE (-1) /* -1: the configuration decides */
#define SCTRL_DEFAULT_QUILM_IPRESOLVE_MODE 0

extern int sctrl_mmap_threshold;    /* "mmap_threshold": logged only */
extern int sctrl_audit_performance; /* "audit_performance": per-scan timing */
KESP_API extern int sctrl_extract_file_count;
KESP_API extern int sctrl_extract_file_ratio;
KESP_API extern int sctrl_extract_file_size;
KESP_API extern int sctrl_active_content_quick;
KESP_API extern int sctrl_debug_cvdt;
KESP_API extern int sctrl_virus_info_count;
KESP_API extern int sctrl_object_info_count;
KESP_API extern int sctrl_error_info_count;
KESP_API extern int sctrl_debug_read_unit;
KESP_API extern int sctrl_brenic_paging_enable;
KESP_API extern int sctrl_telvexx_enable;
KESP_API extern int sctrl_filetype_cache_enable;
KESP_API extern int sctrl_quilm_try_update;
KESP_API extern int sctrl_process_wildcard_exclusion_enable;
KESP_API extern int sctrl_quilm_ipresolve_mode;

/* Other process-wide values of the module (front unit). */
extern int sctrl_sap_enable;       /* SAP scanning switched on by the global configuration */
extern int sctrl_is_going_to_stop; /* set by notify_stop, never cleared */
extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;

/* ---------------------------------------------------------------- front unit
 * (scanctrl_kesp_module): operations table, lifecycle, scan objects */
void *scanctrl_kesp_module_init(const char *args);
void scanctrl_kesp_module_destroy(void *ctx);
int scanctrl_kesp_module_start(void *ctx);
int scanctrl_kesp_module_stop(void *ctx);
uint32_t scanctrl_kesp_module_interested_event(void *ctx);
uint32_t scanctrl_kesp_module_id(void);
void scanctrl_kesp_module_notify_stop(void *ctx);
/* Event handling: 0, or the codes of the module's convention (3, 8, 9-12, 15, -1, -2). */
int scanctrl_kesp_module_receive_event(void *ctx, kesp_event *event, void **result,
                                       unsigned long *result_size);
int scanctrl_kesp_module_handle_global_config_event(sctrl_manager_t *ctx, kesp_event *event,
                                                    void **result, unsigned long *result_size);
int scanctrl_kesp_module_handle_am_assignment_event(sctrl_manager_t *ctx, kesp_event *event,
                                                    void **result, unsigned long *result_size);

sctrl_obj_t *sctrl_do_init(int32_t quilm_enable, void *quilm_handle);
int sctrl_do_start(sctrl_manager_t *ctx, sctrl_obj_t *obj);
int sctrl_do_stop(sctrl_obj_t *obj);
void sctrl_do_end(sctrl_obj_t *obj);
/* The next three with sctrl_mutex held. */
int scanctrl_restart_sctrl(sctrl_manager_t *ctx);
void sctrl_manager_clean(sctrl_manager_t *ctx);
void sctrl_manager_check_state(sctrl_manager_t *ctx);
int scanctrl_send_purge_cache_event(void);
int scanctrl_loaded(void);
/* The scan kinds of the event handler (scan requests, file events, common scans) on the
 * current object obj: 0 when the scan was skipped as a whole, 12 without a request or
 * memory, else the scan's result. */
int scanctrl_handle_scan_event(sctrl_obj_t *obj, kesp_event *event, void **result,
                               unsigned long *result_size);

/* Scan filters and real-time scan configurations built from configuration infos. */
kesp_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info);
void rtscan_filter_delete(kesp_rtscan_filter *filter);
kesp_rtscan_config *generate_rtscan_config(const kesp_vm_config *vm_config,
                                           scanctrl_am_config_info_t *const *infos);
void rtscan_config_delete(kesp_rtscan_config *config);

/* Scan requests and results. */
void scanctrl_determine_send_dispatch_result(kesp_scan_result *result, uint32_t *verdict);
void sctrl_send_scan_result_event(kesp_scan_result *result);
/* The result's config_info_release: one reference of the info. */
void sctrl_config_info_release(void *info);
/* Logs "[Scan Report][VIRUS|ERROR|UNKNOWN] text" (type 1, 2, other). */
KESP_API void sctrl_scan_report(int type, const char *text);

/* ---------------------------------------------------------------- scanctrl_main
 * (scan path of one file) */
int sctrl_do_scan(KXIOPlugIn *io, sctrl_obj_t *obj, kesp_scan_request *request,
                  kesp_scan_result *result);
/* The info of a VM and profile with one reference taken, or none. */
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj_t *obj, const char *vm_id,
                                                            int profile_type);
int32_t sctrl_set_max_file_scan_size(int32_t mb);
int32_t sctrl_get_max_file_scan_size(void);

/* ---------------------------------------------------------------- scanctrl_am_config
 * (configuration infos and manager, exclusions) */
scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *manager);
const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *manager);
/* The info of an equal configuration (no reference taken), or a new one built on a deep
 * copy with its engine; the caller's configuration stays the caller's. None on failure. */
scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *manager,
                                                  const kesp_am_config *config);
/* Builds an info that owns config from then on; none (config still the caller's) when
 * memory is short. Count 0, no engine. */
scanctrl_am_config_info_t *am_config_info_new(kesp_am_config *config);
void am_config_info_delete(scanctrl_am_config_info_t *info);
const char *am_config_info_check(const scanctrl_am_config_info_t *info);
int32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info);
int32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info);
int32_t kesp_am_config_get_new_id(scanctrl_am_config_manager_t *manager);
gchar **am_config_strsplit(const char *text, int allow_blank);
int am_config_strv_append(gchar ***vector, int32_t *count, const char *text);
void am_config_set_proc_exception_wildcard_ini(scanctrl_am_config_info_t *info, GHashTable *taken);
void am_config_proc_exception_copy(scanctrl_am_config_info_t *info, GHashTable *taken);

/* Exclusions (scanctrl_am_exclude.cpp). file_in_exclude_table answers 0 (scan the file)
 * or the scan status of the first test that excludes it: 5 extension excluded or not
 * included, 6 folder, 7 file, 9 extension blocked, 15 process. A target of
 * SCTRL_EXCLUDE_PATH_MAX bytes or more is scanned without any test. */
#define SCTRL_EXCLUDE_PATH_MAX 1024
int file_in_exclude_table(void *io_priv, scanctrl_am_config_info_t *info, kesp_scan_result *result);
/* Modes of cmp_path: equality of the whole path ignoring case, or the folder rule. */
#define SCTRL_CMP_FILE 0
#define SCTRL_CMP_FOLDER 1
/* 0 when the result's target matches entry (drive-form entries through the result's
 * volume fields and get_volume_name), else 1. */
int cmp_path(void *io_priv, kesp_scan_result *result, const char *entry, int mode);
/* 0 when path lies inside the folder entry, else 1: the entry ends in a separator, or
 * the path goes on with one behind it (so a path equal to a plain entry is not inside). */
int path_in_dir(const char *path, const char *entry);
/* The wildcard tests over the folder text, the file name and the process: 0, 6, 7, 15. */
int wildcard_matching(void *io_priv, const char *target, const char *folder,
                      scanctrl_am_config_info_t *info, kesp_scan_result *result);
int wildcard_folder_matching(void *io_priv, const char *target, const char *folder,
                             scanctrl_am_config_info_t *info, kesp_scan_result *result);
int wildcard_filename_matching(const char *target, scanctrl_am_config_info_t *info);
/* 15 on a match, after one synchronous process-found event to the dispatcher. */
int wildcard_process_matching(const char *process_name, scanctrl_am_config_info_t *info);
/* 1 on the first pattern of the vector that matches text, else 0. */
int exclusion_matching(const char *text, gchar **patterns);
int scanctrl_mime_type_matching(const char *mime_type, gchar **patterns);
/* The end of path; stores the 1-based positions of the last separator ('/' or '\\'),
 * '.' and ':' in the outputs given, leaving an output alone when its character does
 * not occur. */
const char *scanctrl_get_fname_offset(const char *path, int *last_separator, int *last_dot,
                                      int *last_colon);

/* ---------------------------------------------------------------- scanctrl_am_vm
 * (VM registry) */
scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *manager);
const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *manager);
scanctrl_am_vm_t *scanctrl_am_vm_new(void);
const char *scanctrl_am_vm_check(const scanctrl_am_vm_t *vm);
int scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b);
/* The listed record for vm's id (vm itself when it was new, else the updated record,
 * and the caller deletes vm), or none. */
scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *manager, scanctrl_am_vm_t *vm);
/* Releases the slot references and frees the record: the tag, or none for a record
 * that fails the check (then nothing happens). */
const char *scanctrl_am_vm_delete(scanctrl_am_vm_t *vm);
scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm);

/* ---------------------------------------------------------------- scanctrl_am_engine
 * (engine manager, configured engines, scanning, callbacks, actions) */
am_eng_info_t *am_engine_manager_new(int32_t quilm_enable, void *quilm_handle);
am_eng_info_t *am_engine_manager_delete(am_eng_info_t *manager);
const char *am_engine_manager_check(const am_eng_info_t *manager);
int am_vm_engine_manager_start(scanctrl_am_config_manager_t *config_manager,
                               am_eng_info_t *engine_manager);
int sctrl_get_patterns_version(am_eng_info_t *manager, kesp_event *event);
int sctrl_get_engine_version(kesp_event *event);
void am_engine_sap_init(void);
void am_engine_sap_fini(void);

/* The engine configured for info, stored in it with one reference on it, or none (the
 * info then has no engine). */
scanctrl_am_engine_t *am_engine_new(am_eng_info_t *manager, scanctrl_am_config_info_t *info);
scanctrl_am_engine_t *am_engine_delete(scanctrl_am_engine_t *engine);
const char *am_engine_check(const scanctrl_am_engine_t *engine);
kesp_global_config *telvexx_set_config(kesp_global_config *global_config);
/* Applies the configuration and the module options to the engine's handle; every
 * refused setting is logged and the next one made. Returns info. */
scanctrl_am_config_info_t *am_engine_set_config(scanctrl_am_config_info_t *info,
                                                scanctrl_am_engine_t *engine);
/* Serialises KXInit, KXReadVirusPattern and KXQuit of every engine of the module: the
 * managers', the configured ones and the per-scan clones. */
extern pthread_mutex_t am_engine_mutex;

/* Holds am_engine_mutex for its scope; a failed lock is logged and nothing is unlocked. */
class EngineLock {
public:
    EngineLock();
    ~EngineLock();
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

private:
    bool m_locked;
};
/* The malware-type names, indexed by the malware_type of detections. */
extern const char *const kesp_scan_malware_type_table[KESP_MALWARE_TYPES];

int am_engine_scanfile_local(KXIOPlugIn *io, scanctrl_am_engine_t *engine, const char *target,
                             kesp_scan_result *result);
int sctrl_scan_add_virus_info(kesp_scan_result *result, const char *member_text, const char *name,
                              uint32_t detection_code, int32_t malware_type);
/* Sets the result's content fields after the verdict: content_flag when a detection is an
 * active-content finding, content_done when that finding is the verdict (status 12),
 * engine_type the active-content inspection for such a verdict, else the patterns. */
void sctrl_scan_mark_content(kesp_scan_result *result);
kesp_scan_error_info *sctrl_scan_add_error_info(kesp_scan_result *result, const char *text,
                                                int32_t status);
/* Appends an object-info node: the data type's MIME type and the extension, with the
 * mismatch test of the table when mismatch is given. None at the module's cap of nodes
 * or when memory is short. */
kesp_scan_object_info *sctrl_scan_add_object_info(kesp_scan_result *result, const char *name,
                                                  const char *ext, int32_t major, int32_t minor,
                                                  int *mismatch);
/* 1 when ";<ext in lower case>;" occurs in list (at most 61 characters of ext count). */
int am_engine_ext_in_list(const char *list, const char *ext);
int am_engine_metainv_filetype_query(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result,
                                     const char *name, int operation, int32_t *type,
                                     int32_t *subtype);
int sctrl_engine_take_action_local(KXIOPlugIn *io, KXHANDLE engine, kesp_scan_result *result);
/* The engine callbacks registered with every configured engine: process file, before
 * and after an archive member, embedded OLE objects (records of brenic/brenic.h). */
struct KXPFCB;
struct RESOURCE;
struct KXOLEEMBEDINFO;
int sctrl_process_file(KXHANDLE engine, struct KXPFCB *pfcb, int time, int32_t *action);
int sctrl_pre_exact_arch(KXHANDLE engine, const char *path, const char *archive_name, void *user);
int sctrl_post_exact_arch(KXHANDLE engine, struct RESOURCE *resource, void *user);
int sctrl_process_ole_embed(KXHANDLE engine, struct KXOLEEMBEDINFO *info, void *user);

/* One file's scan (scanctrl_am_scan.cpp) and the callbacks' work on it
 * (scanctrl_am_callback.cpp). */
/* Verdicts of a scan (the result's scan_rc). */
#define SCTRL_VERDICT_UNDECIDED 0
#define SCTRL_VERDICT_CLEAN 1
#define SCTRL_VERDICT_VIRUS 2
#define SCTRL_VERDICT_ERROR 3
#define SCTRL_VERDICT_UNSCANNABLE 4
#define SCTRL_VERDICT_SKIPPED 8
#define SCTRL_VERDICT_MIME_EXCLUDED 10
#define SCTRL_VERDICT_MIME_BLOCKED 11
#define SCTRL_VERDICT_ACTIVE_CONTENT 12
#define SCTRL_VERDICT_UNSUITABLE_EXT 13
#define SCTRL_VERDICT_NOT_HANDLED 14
/* Bits of the result's options. */
#define SCTRL_OPT_MEMBER_TYPES 0x1u
#define SCTRL_OPT_MIME_CHECK 0x2u
#define SCTRL_OPT_ACTIVE_CONTENT 0x4u
#define SCTRL_OPT_OLE_JAVASCRIPT 0x8u
#define SCTRL_OPT_MEMBER_ERRORS 0x10u
#define SCTRL_OPT_BLOCK_UNSUITABLE_EXT 0x20u
#define SCTRL_OPT_SHORT_MEMBER_TEXT 0x40u
#define SCTRL_OPT_RECLASSIFY 0x80u
/* Action codes of results and configurations; any other value is no action. */
#define SCTRL_ACTION_DENY 0
#define SCTRL_ACTION_QUARANTINE 2
#define SCTRL_ACTION_CLEAN 3
#define SCTRL_ACTION_DELETE 4
#define SCTRL_ACTION_BYPASS 25
#define SCTRL_ACTION_NONE 255 /* also: take the list entry's own action */
/* Answer of a member's first-action call that stops the engine on this file. */
#define SCTRL_STOP_FILE (-88)
/* Longest member path text, in characters. */
#define SCTRL_MEMBER_TEXT_MAX 4095

/* The user record handed to the engine's scan: the callbacks find the result in it. */
typedef struct sctrl_scan_user {
    kesp_scan_result *result;
    KXIOPlugIn *io; /* or none: the engine read the file by path */
} sctrl_scan_user_t;

/* The timing record of a scan (the result's time_info when performance auditing is on):
 * seconds of the whole request, of the engine work up to the verdict and of the actions. */
typedef struct am_time_info {
    GTimer *timer; /* none when it could not be made: nothing is measured */
    double total;
    double scan;
    double action;
} am_time_info;
am_time_info *am_time_info_new(void);
void am_time_info_show(int number, const am_time_info *info, const char *label);
void am_time_info_delete(am_time_info *info);

/* The checks before the engine scan: data type, MIME lists, active content. Returns
 * engine. */
KXHANDLE am_engine_scan_content(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result);
/* The hashes of a detected file when the result asks for them. */
void sctrl_engine_hash_file(KXIOPlugIn *io, kesp_scan_result *result);
/* The callbacks behind sctrl_process_file, by time and action. */
int sctrl_scan_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action);
int sctrl_scan_error_callback(KXHANDLE engine, struct KXPFCB *pfcb);
int sctrl_action_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action);
int sctrl_action2_callback(KXHANDLE engine, struct KXPFCB *pfcb, int32_t *action);
/* Writes a member's action (which 2: first, 3: second) into the last detection node. */
int sctrl_scan_set_action_result(kesp_scan_result *result, int which, uint8_t action,
                                 int32_t status);

/* ---------------------------------------------------------------- scanctrl_quorel
 * (the suspicious-object list files of the command handler) */
#define SCTRL_QUOREL_CDF 1
#define SCTRL_QUOREL_UDF 2
/* Loads the list file at path (SCTRL_QUOREL_CDF or _UDF) into the engine: the engine's
 * result, 0 for a missing file, or a negative error number. */
int load_quorel_list(KXHANDLE engine, const char *path, int source_type);

/* ---------------------------------------------------------------- scanctrl_am_action
 * (actions on detected files; sctrl_engine_take_action_local above) */
/* Serialises the engine's clean call for the daemon's own scan requests. */
extern pthread_mutex_t sctrl_clean_mutex;
/* The byte stored for an action's return code: its low byte as a signed number, and -1
 * for a non-zero code whose low byte is 0. */
int8_t sctrl_action_result_byte(int rc);
/* Makes the clean action's folder "./telvex/tmp" (and "./telvex") in the working folder,
 * the daemon's alone (0700, never through a link; a folder of another owner is refused),
 * and removes clean copies a stopped daemon left in it. 0, or -1 logged. */
int sctrl_make_clean_folder(void);
/* What an action that removes or replaces a file rests on, taken when its content was
 * copied (quarantine, clean) or before the engine read it (delete): the io-plugin's
 * state record (getattr_ex kind 0x2000: device, inode, size, and the modification and
 * change times to the nanosecond). A plug-in that gives no state record gives its stat
 * record (kind 0x1000, whole seconds): exact is then false. known is false when the
 * plug-in gave neither. */
struct sctrl_content_state {
    bool known = false;
    bool exact = false;
    kesp_file_attr_state attr = {};
};
/* Takes the state of the io-plugin's file now. */
void sctrl_content_state_take(KXIOPlugIn *io, sctrl_content_state *state);
/* "The file is as it was when copied" (or scanned), checked right before the removal or
 * replacement: 0 when the file's state now is the state taken (kesp_file_attr_state_same,
 * to the nanosecond), or none was known; else KX_IOPLUGIN_ERR_CHANGED, logged with the
 * path and action: the file was written since (or cannot be examined the same way) and
 * must be kept. */
int sctrl_content_state_check(KXIOPlugIn *io, const sctrl_content_state *state, const char *path,
                              const char *action);
/* The copy an action rests on (quarantine, clean), held against the state it rests on:
 * takes the state of the io-plugin's file into state, then runs copy, which copies the
 * file from its start and gives the bytes it copied. The plug-ins read a file no further
 * than its size at open, so a copy of another size than the state's (the file grew
 * between its open and the state, or was written while it was copied) lacks what the
 * file had: KX_IOPLUGIN_ERR_CHANGED, logged with the path and the action, the file to be
 * kept. copy's own failure is returned as it is. Without a known state nothing is
 * compared (the caller holds the copy to what it knows). */
int sctrl_copy_held(KXIOPlugIn *io, const char *path, const char *action,
                    sctrl_content_state *state, const std::function<int(uint64_t *copied)> &copy);
/* The state of the file this thread scans, taken before the engine reads it (none
 * outside a scan); the delete action rests on it. */
void sctrl_scanned_state_set(const sctrl_content_state *state);

/* ---------------------------------------------------------------- quarantine */
/* Modes of quarantine_file, the id buffer, the host's VM id, the longest restore id. */
#define SCTRL_QTN_MODE_QUARANTINE 0
#define SCTRL_QTN_MODE_BACKUP 1
#define SCTRL_QTN_ID_SIZE 1024
#define SCTRL_QTN_HOST_VM "0000-0000-0000"
#define SCTRL_QTN_RESTORE_ID_MAX 255
#define SCTRL_DEDUP_CACHE_TTL_DEFAULT 43200u
/* Guards the usage table and the global record of the store. */
extern pthread_mutex_t qtn_info_lock;
/* Seconds a de-duplicated copy stays fresh, handed to the de-duplication library. */
KESP_API extern uint64_t dedup_cache_ttl;
/* kB that a file of bytes takes: every started 4 kB block counts whole. */
uint64_t quarantine_usage_kb(uint64_t bytes);
/* The usage of vm (-1 without an entry), the total and the full-notice status. */
int quarantine_get_state(const char *vm_id, int64_t *vm_usage_kb, int64_t *total_kb,
                         int32_t *status);
/* Back to the state of a freshly loaded module (tests). */
void quarantine_reset_state(void);
void quarantine_set_config(const kesp_global_config *global_config);
void quarantine_reset_status(void);
void quarantine_check_usage(void);
void quarantine_update_usage(const char *vm_id);
/* mode 0 quarantine, 1 backup of a suspicious file; id: 1024 bytes. */
int quarantine_file(KXIOPlugIn *io, kesp_scan_result *result, char *id, int64_t *size, int mode);
/* 0, or a KESP_QTN_RESTORE_* refusal (kesp_qtn_restore.h), an engine code or -1. */
int restore_file(const char *quarantine_id);
/* At start: the store's folders made the daemon's alone, leftovers of a kill removed. */
void quarantine_open_store(void);
/* Tests only: called with a step's name before each step that changes a file (also by
 * the delete and clean actions: "delete-remove", "clean-replace"). */
extern void (*sctrl_qtn_step_hook)(const char *step);

/* ---------------------------------------------------------------- cvdt (data-type table) */
/* The table in effect and its rows: the built-in table, or the heap copy made from
 * dt.ini. Read without a lock while scans run. */
extern const scanctrl_dt_row *DataTypeTable;
extern unsigned long g_ulNumOfDtTable;
void InitDataTypeTable(const char *path);
void DumpDataTypeTable(const char *path);
void *ResetDataTypeTable(void *any);

/* ---------------------------------------------------------------- scanctrl_hash_values */
/* Hash types of wanted_hash_types and caled_hash_types. */
#define SCTRL_HASH_MD5 0x1u
#define SCTRL_HASH_SHA1 0x2u /* content and path, text and raw */
#define SCTRL_HASH_SHA256 0x4u
/* Result codes of the calculation. */
#define SCTRL_HASH_OK 0
#define SCTRL_HASH_BAD_PARAMETER 1
#define SCTRL_HASH_TOO_LARGE 2
#define SCTRL_HASH_NO_MEMORY 3
#define SCTRL_HASH_QUERY_FAILED 4
#define SCTRL_HASH_GET_FAILED 5
/* The size limit when the configuration's maxHashFileSizeMB lies outside 64 to 512. */
#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u
/* The result's hash settings (hash_value_cal_enabled, max_hash_file_size_bytes,
 * wanted_hash_types) from the configuration's hash_bits; no MD5 in FIPS mode. */
void SctrlHashSetConfig(const kesp_am_config *config, kesp_scan_result *result);
/* Fills the result's hash fields of the wanted types not yet calculated, with one
 * metadata query: SCTRL_HASH_* codes. */
int _SctrlCalculateFileHashes(KXIOPlugIn *io, kesp_scan_result *result, uint32_t wanted);
int SctrlCalculateFileHashes(KXIOPlugIn *io, kesp_scan_result *result);
int SctrlCalculateFileSHA1Hash(KXIOPlugIn *io, kesp_scan_result *result);

/* ---------------------------------------------------------------- scanctrl_c_iface */
/* The engine versions file engines.xml in the working folder. */
void SetScanEngineVersion(const char *version);
void WriteEngineVersions(void);
/* Empties the version table (for the module's end; the table also goes when the
 * module is unloaded). */
void ClearEngineVersions(void);
/* The XSLT hook of the active-content scanner: it transforms nothing, calls no callback
 * and reports success. */
typedef int (*xslt_result_func)(const char *text, int length, void *output);
typedef void (*xslt_final_func)(void *output);
int xslt_init(void);
int xslt_transform(const char *document, const char *stylesheet, void *output,
                   xslt_result_func result, xslt_final_func final_call);
void xslt_fini(void);

/* ---------------------------------------------------------------- scanctrl_am_sap
 * (active-content inspection entry; the scanners have headers of their own) */
int am_engine_check_mime_type(KXHANDLE engine, KXIOPlugIn *io, kesp_scan_result *result);
int am_engine_scan_active_content(KXIOPlugIn *io, kesp_scan_result *result);
/* Re-classifies an upload's data type by its content, in place; 0 always. */
KESP_API int sapscan_check_dtype(KXIOPlugIn *io, const char *ext, int32_t *major, int32_t *minor);

/* ---------------------------------------------------------------- sapscan_text
 * The text toolkit of the active-content scanners (exported, plain names). Encoding mode
 * of every text: 0 = 8-bit (UTF-8 where code points are decoded), 1 = UTF-16
 * little-endian, 2 = UTF-16 big-endian; 16-bit units are assembled from bytes in the
 * order the mode names, on every host. Lengths are in bytes. */
#define BT_MODE_8 0
#define BT_MODE_LE16 1
#define BT_MODE_BE16 2

/* Build flags of keywords and groups. */
#define BT_FLAG_FIRST_WINS 0x2 /* the first full match of a group wins, not the longest */
#define BT_FLAG_SHORT_UNDECIDED 0x4 /* an item longer than the text is undecided unseen */
#define BT_FLAG_NOCASE 0x8     /* ASCII letters match in either case */
#define BT_FLAG_LE16 0x10      /* build for mode 1 */
#define BT_FLAG_BE16 0x20      /* build for mode 2 */

/* A keyword; also the layout of a source row (no mask, UTF-8 text, its length, 0, id). */
typedef struct bt_str {
    unsigned char *case_mask; /* none, or as long as data: 0x20 at each letter's unit */
    unsigned char *data;      /* the keyword in its mode (letters lowered with the mask) */
    uint8_t size;             /* bytes of data */
    uint8_t last;             /* in a group: position of the last item of this run */
    uint16_t id;
} bt_str;

/* A sorted keyword group (at most 255 items). */
typedef struct bt_gstrs {
    uint32_t flags;
    uint8_t index[256]; /* 1 + first item whose byte at prefix_len is the index, or 0 */
    uint8_t prefix[32];
    uint8_t prefix_mask[32];
    uint32_t prefix_len;
    uint32_t max_size;
    uint32_t min_size;
    uint32_t count;
    bt_str *items;
} bt_gstrs;

/* One character: bytes used (0 on an empty text); invalid UTF-8 bytes come out as
 * DC00 + the byte, one byte each. */
KESP_API int bt_get_value(const void *text, int length, uint32_t *value, int mode);
/* One code point (above U+10FFFF taken as U+10FFFF): bytes written, 0 without room. */
KESP_API int bt_put_value(void *out, int room, uint32_t value, int mode);
/* Characters of in_mode stored truncated to 8 or 16 bits in out_mode: consumed bytes;
 * *out_length: room on entry, produced bytes on return. */
KESP_API int bt_convert(const void *in, int length, int in_mode, void *out, int *out_length,
                        int out_mode);
/* Number parsers (no overflow check: values wrap). end: first byte not used. */
KESP_API uint32_t bt_dec32(const char *text, int count, const char **end);
KESP_API uint64_t bt_dec64(const char *text, int count, const char **end);
KESP_API uint64_t bt_dec(const char *text, int length, const char **end);
KESP_API uint32_t bt_hex32(const char *text, int count, const char **end);
KESP_API uint64_t bt_hex64(const char *text, int count, const char **end);
KESP_API uint64_t bt_hex(const char *text, int length, const char **end);
KESP_API int bt_decode_number(const void *text, int length, uint64_t *value, int mode,
                              int hexadecimal);
KESP_API int bt_decode_hex(const void *text, int length, uint64_t *value, int mode);
KESP_API int bt_decode_dec(const void *text, int length, uint64_t *value, int mode);
/* Character classes: 256 masks indexed by a byte. */
KESP_API int bt_chars_init(uint16_t *table);
KESP_API uint16_t *bt_chars_add(uint16_t *table, const char *chars, int count,
                                uint16_t classes);
KESP_API int bt_chars_find(const uint16_t *table, uint16_t classes, const void *text,
                           int length, int mode);
KESP_API int bt_chars_skip(const uint16_t *table, uint16_t classes, const void *text,
                           int length, int mode);
KESP_API int bt_chars_rfind(const uint16_t *table, uint16_t classes, const void *text,
                            int length, int mode);
KESP_API int bt_chars_rskip(const uint16_t *table, uint16_t classes, const void *text,
                            int length, int mode);
/* One character at text (a whole character must be there). */
KESP_API int bt_is_space(const void *text, int mode);
KESP_API int bt_is_space_no_vt(const void *text, int mode);
KESP_API int bt_is_alnum(const void *text, int mode);
/* Keywords: 0, -12 (no memory) or -22 (empty, does not convert, over 255 bytes). */
KESP_API int bt_str_init(bt_str *str, const char *text, int length, uint32_t flags);
KESP_API bt_str *bt_str_fini(bt_str *str);
/* 0 with *matched 1: match; 1: mismatch; 0 with *matched 0: text too short to tell. */
KESP_API int bt_str_match(const bt_str *str, const void *text, int length, int *matched);
KESP_API int bt_str_search(const bt_str *str, const void *text, int length, int mode,
                           int *matched);
/* Groups: 0, -1 (an item failed) or -22 (no items, more than 255). */
KESP_API int bt_gstrs_init(bt_gstrs *group, const bt_str *rows, int count, uint32_t flags);
KESP_API int setup_gstrs(bt_gstrs *group, const bt_str *rows, int count, uint32_t flags);
KESP_API bt_gstrs *bt_gstrs_fini(bt_gstrs *group);
/* 1: no keyword starts the text; 0 with *item: that keyword; 0 with *item none:
 * undecided. *item is left alone when the text is shorter than every item. */
KESP_API int bt_gstrs_match(const bt_gstrs *group, const void *text, int length, int final,
                            const bt_str **item);

/* Streaming decoders and encoders (sapscan_decode). Each takes the input, its length,
 * the output and *out_length (room on entry, produced bytes on return) and returns the
 * input bytes consumed; none fails, each stops and leaves the rest to the caller. The
 * tables are built once by bt_decode_init (a second call does nothing). */
KESP_API int bt_decode_init(void);
KESP_API void bt_decode_fini(void);
/* Percent escapes; the output is 8-bit (UTF-8). flags 0x1 final: without it a character
 * cut by the end of the input (a UTF-8 sequence or a surrogate pair) waits for more. */
KESP_API int bt_url_decode(const void *in, int length, void *out, int *out_length, int mode,
                           uint32_t flags);
/* Base64; flags 0x1 final, 0x2 no percent escapes, 0x4 no white space. 8-bit output. */
KESP_API int bt_base64_decode(const void *in, int length, void *out, int *out_length,
                              int mode, uint32_t flags);
/* UTF-7; *state: 0x1 final, 0x2 inside a base64 run (kept by the caller between calls).
 * Output in the mode. */
KESP_API int bt_utf7_decode(const void *in, int length, void *out, int *out_length, int mode,
                            uint32_t *state);
/* Character references; flags 0x1 final, 0x2 drop TAB, CR and LF. Output in the mode. */
KESP_API int bt_html_decode(const void *in, int length, void *out, int *out_length, int mode,
                            uint32_t flags);
/* Id of the longest reference at the start of the text ("&#x" 20, "&#" 21), else -1. */
KESP_API int bt_html_decode_get_type(const void *text, int length, int mode);
/* One base64 group of count bytes (at most 3 used): 4 symbols, as units when wide. */
KESP_API int base64_encode(const unsigned char *in, int count, void *out, int wide);
KESP_API int bt_base64_encode(const void *in, int length, void *out, int *out_length,
                              int wide);
/* UTF-7; flags 0x10 also encode the direct characters, 0x20 the optional ones, 0x4 a run
 * is open on entry. Output in the mode. */
KESP_API int bt_utf7_encode(const void *in, int length, void *out, int *out_length, int mode,
                            uint32_t flags);
/* References for the 20 named characters; flags 0x4 "&#x%x;", 0x8 "&#%u;" for others. */
KESP_API int bt_html_encode(const void *in, int length, void *out, int *out_length, int mode,
                            uint32_t flags);

/* ---------------------------------------------------------------- sapscan_scan
 * (tables of the active-content scanners, built once at the module's start-up) */
KESP_API void sapscan_scan_init(void);
KESP_API void sapscan_scan_fini(void);

KESP_C_END

/* Payload of the process-found event (KESP_EVENT_DISPATCHER_EXCEPTION_PROC_FOUND), built
 * on the sender's stack and detached from the event before its release: a count of 1
 * and the matched process name. */
struct scanctrl_proc_found_payload {
    uint32_t count;
    std::set<std::string> names;
};

/* The top-N scanned-files cache, alive from the library's load to its unload (front
 * unit); visible to the units that include kesp_lrucache.h first. */
#ifdef KESP_LRUCACHE_H
typedef KESPTopNScannedFilesCache<std::string, KESPTopNScannedFilesValue> sctrl_topn_cache_t;
extern sctrl_topn_cache_t topNScannedFiles;
#endif

#endif
