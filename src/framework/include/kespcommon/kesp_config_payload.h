/* Configuration payloads: the global configuration, the per-VM configuration with
 * its anti-malware scan configurations, and two records of the behaviour-monitoring
 * adapter. The command handler builds them from the agent's records and sends them
 * through the dispatcher (KESP_EVENT_DISPATCHER_GLOBAL_CONFIG / _VM_CONFIG); the
 * listeners read them in the sender's thread and copy what they keep.
 *
 * Texts are NUL-terminated heap copies owned by their record, except the engine
 * folder texts of kesp_am_config, which point at fixed texts and are never freed.
 * Every free accepts a null record and null fields; the frees of whole records take
 * void* so that they serve directly as an event's payload or result free callback.
 * Password fields are never written to a log. */
#ifndef KESP_CONFIG_PAYLOAD_H
#define KESP_CONFIG_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"

#ifdef __cplusplus
#include <set>
#include <string>
#endif

KESP_C_BEGIN

/* A proxy setting, embedded twice in the global configuration. */
typedef struct kesp_proxy_config {
    uint32_t enable;      /* 1 when a proxy is configured */
    uint32_t type;        /* the agent's proxy protocol number */
    uint32_t port;
    uint32_t auth_enable; /* 1 when user and password are set */
    char *addr;
    char *user;
    char *pass; /* never logged */
} kesp_proxy_config;

/* Bits of feature_set, counted from the most significant bit. */
#define KESP_FEATURE_AC (1ull << 63)
#define KESP_FEATURE_AM (1ull << 62)
#define KESP_FEATURE_DPI (1ull << 61)
#define KESP_FEATURE_FW (1ull << 60)
#define KESP_FEATURE_ICAP (1ull << 59)
#define KESP_FEATURE_IM (1ull << 58)
#define KESP_FEATURE_LI (1ull << 57)
#define KESP_FEATURE_RELAY (1ull << 56)
#define KESP_FEATURE_SAP (1ull << 55)
#define KESP_FEATURE_QXR (1ull << 54)
#define KESP_FEATURE_SENSOR (1ull << 53)

/* The global configuration. Fields named option_* are copied from the agent's
 * record and read by no component of the daemon. */
typedef struct kesp_global_config {
    uint32_t quilm_enable; /* cloud scanning on */
    int32_t n_quilm_server;
    char **quilm_servers; /* n_quilm_server texts and a null entry behind them */
    uint32_t global_server_enable;
    uint32_t disable_verify_peer;
    char *quilm_global_server;
    uint32_t proxy_enable; /* proxy of the cloud-scan client */
    char *proxy_addr;
    uint32_t proxy_port;
    uint32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass; /* never logged */
    char *manager_guid;
    char *user_agent_id; /* appended to the cloud-scan user agent after manager_guid */
    int32_t max_quarantined_space_mb;
    int32_t max_guest_quarantined_space_mb;
    int32_t max_quarantined_file_size_b;
    uint32_t max_file_scan_size_mb;
    int32_t num_worker; /* full-scan workers; 0 keeps the current number */
    int32_t conf_from_agent;
    uint32_t option_value_1;
    char *host_guid;
    char *option_text_1;
    uint32_t option_value_2;
    char *tenant_id;
    char *option_text_2;
    char *clp_id;
    uint8_t sap_on;
    int64_t sap_expiry;
    uint32_t telvexx_enabled;
    uint32_t option_flag_1;
    char *varnis_server; /* host of the file-reputation service */
    kesp_proxy_config varnis_proxy;
    uint64_t feature_set; /* KESP_FEATURE_* */
    char *option_text_3;
    char *agent_version;
    uint32_t deferred_scan;
    uint8_t option_flag_2;
    uint8_t option_flag_3;
    int32_t thread_pool_mode; /* invalid values become 0 */
    uint32_t option_flag_4;
    uint32_t ods_multi_thread_enabled;
    uint32_t event_thread_scan_count;
    uint32_t option_flag_5;
    char *option_text_5;
    uint32_t option_flag_6;
    char *option_text_6;
    char *option_text_7;
    char *option_text_8;
    char *option_text_9;
    char *option_text_10;
    char *option_text_11;
    char *option_text_12;
    char *option_text_13;
    char *option_text_14;
    kesp_proxy_config zvm_proxy; /* towards the managing server */
    char *cpu_usage_label;       /* "EL", "L", or another label */
    int32_t cpu_usage_level;     /* 3 for "EL", 2 for "L", 1 otherwise */
} kesp_global_config;

/* Hours of the week in an assignment, Sunday 0:00 first. */
#define KESP_HOURS_PER_WEEK 168
/* Index value that selects no configuration. */
#define KESP_AM_INDEX_NONE (-1)

/* Which of the VM's configurations applies: indexes into its configuration array. */
typedef struct kesp_am_assignment {
    int8_t manual_scan_index;
    int8_t schedule_scan_index;
    int8_t realtime_scan_index[KESP_HOURS_PER_WEEK];
} kesp_am_assignment;

/* Settings of the outside sensor module; the text sits in the fourth slot. */
typedef struct kesp_sensor_config {
    uint32_t sensor_flag_1;
    uint32_t sensor_flag_2;
    uint32_t sensor_flag_3;
    uint32_t sensor_value_1;
    uint32_t sensor_value_2;
    char *sensor_text;
    uint32_t sensor_flag_4;
    uint32_t sensor_flag_5;
    uint32_t sensor_flag_6;
    uint32_t sensor_flag_7;
    uint32_t sensor_flag_8;
} kesp_sensor_config;

/* Engine flag bits of kesp_am_config.flags. */
#define SFLAG_ACTIVE_SCAN (1u << 0)
#define SFLAG_EXPAND_LITE (1u << 6)
#define SFLAG_EXTRACT_ARCHIVE (1u << 8)
#define SFLAG_PROCESS_ALL_FILE (1u << 11)

/* Malware types with an action of their own. */
#define KESP_MALWARE_TYPES 17
/* Brenic aggressiveness levels with an action of their own. */
#define KESP_BRENIC_LEVELS 4

/* One anti-malware scan configuration. The 156 bytes from flags to scan_mode are
 * compared as one block by kesp_am_config_t_equal (padding included, which the
 * allocator and the copy keep zero). */
typedef struct kesp_am_config {
    int32_t config_id;
    int8_t list_allow_blank_item;
    char *extlist_ArchProcessExclude;
    char *extlist_ArchProcessBlock;
    char *extlist_ArchProcess;
    char *extlist_ProcessExclude;
    char *extlist_ProcessBlock;
    char *extlist_Process;
    char *scan_dir_list;
    char *exception_file_list;
    char *exception_dir_list;
    char *exception_proc_list;
    int32_t exception_proc_wildcard_enabled;
    uint32_t flags; /* SFLAG_* */
    int32_t scanlayer_decompress;
    int32_t scanlayer_msg;
    int32_t scanlayer_ole;
    int32_t scanlayer_rtf;
    int32_t extract_file_count;
    int32_t extract_file_ratio;
    int32_t extract_file_size; /* bytes */
    int32_t cfg_spyware;
    int32_t cfg_greyarea;
    uint32_t cfg_product_id;
    int32_t cfg_PETrapSensitivity;
    uint8_t cfg_ScriptPatternOption;
    uint8_t cfg_MailTrap;
    uint8_t cfg_aggressive;
    int8_t cfg_strip_macro; /* engine's strip-macro switch; 0 as allocated */
    const char *path_hospital; /* fixed texts, not owned */
    const char *path_tmp;
    const char *path_extract;
    const char *path_log;
    int32_t heuristic_level;
    int32_t memory_decompress_size;
    int32_t verbose_level;
    int16_t active_action_enable;
    int16_t action_1st;
    int16_t action_2nd;
    int16_t action_other;
    int16_t action_generic;
    uint8_t type_action_1st[KESP_MALWARE_TYPES];
    uint8_t type_action_2nd[KESP_MALWARE_TYPES];
    uint8_t cfg_scanole;
    uint8_t cfg_scanole_exploit;
    uint8_t engine_switch;
    uint8_t cpu_limit; /* percent */
    int32_t cpu_usage_level;
    int32_t engine_value;
    int32_t scan_mode;
    char *option_text_1; /* never set by the command handler */
    char *option_text_2;
    char *option_text_3;
    char *mime_typelist_ProcessExclude;
    char *mime_typelist_ProcessBlock;
    char *mime_typelist_Process;
    int32_t cfg_brenic_aggressive_level;
    uint8_t brenic_level_action_1st[KESP_BRENIC_LEVELS];
    uint8_t brenic_level_action_2nd[KESP_BRENIC_LEVELS];
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;
    int32_t brenic_rule_exclusion_enabled;
    char *brenic_rule_exclusion;
    int32_t soDetectionEnabled;
    int32_t soSubmissionEnabled;
    /* Hash settings: one 64-bit word, flags from its most significant bit down and
     * maxHashFileSizeMB in its low half, whatever the host's byte order. */
    union {
        uint64_t hash_bits;
        struct {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            uint64_t hashValueCalEnabled : 1;
            uint64_t hash_md5_wanted : 1;
            uint64_t hash_sha1_wanted : 1;
            uint64_t hash_sha256_wanted : 1;
            uint64_t hash_reserved : 28;
            uint64_t maxHashFileSizeMB : 32;
#else
            uint64_t maxHashFileSizeMB : 32;
            uint64_t hash_reserved : 28;
            uint64_t hash_sha256_wanted : 1;
            uint64_t hash_sha1_wanted : 1;
            uint64_t hash_md5_wanted : 1;
            uint64_t hashValueCalEnabled : 1;
#endif
        };
    };
    uint32_t bm_enabled; /* forced 0 under the CPU label "EL" */
    uint32_t bm_option;
    uint32_t bm_action; /* 255 = none */
    uint32_t bm_action_valid;
    uint32_t bm_flag;
    char *bm_path_exclusion;
} kesp_am_config;

/* The configuration of one VM. */
#define KESP_VM_CONFIG_TEXTS 6
typedef struct kesp_vm_config {
    char vm_id[KESP_VM_ID_SIZE];
    int32_t conf_from_agent;
    int32_t n_am_config;
    kesp_am_config **am_configs; /* n_am_config entries, owned */
    kesp_am_assignment am_assignment;
    kesp_sensor_config sensor;
    char *folder_kernel_exclusion; /* copied from the agent; read by nobody here */
    char *file_kernel_exclusion;
    char *process_kernel_exclusion;
    char *folder_kernel_exclusion_all;
    char *file_kernel_exclusion_all;
    char *process_kernel_exclusion_all;
} kesp_vm_config;

/* Payload of KESP_EVENT_MGMT_BM_REPORT, written by the behaviour-monitoring adapter. */
#define KESP_BM_SHORT_TEXT 16
#define KESP_BM_INLINE_TEXT 64
#define KESP_BM_REPORT_TAIL_TEXTS 7
typedef struct kesp_bm_report_event_t {
    uint32_t kind;
    char vm_id[KESP_VM_ID_SIZE];
    char *text_1;
    char short_text_1[KESP_BM_SHORT_TEXT];
    char short_text_2[KESP_BM_SHORT_TEXT];
    char *text_2;
    char inline_text[KESP_BM_INLINE_TEXT];
    char *text_3;
    char *text_4;
    char *text_5;
    uint32_t value_1;
    uint32_t index; /* 0 to 25 */
    uint32_t value_2;
    uint32_t value_3;
    int32_t number_1; /* printed as decimal text by the command handler */
    int32_t number_2;
    char *tail_text[KESP_BM_REPORT_TAIL_TEXTS];
} kesp_bm_report_event_t;

/* Engine folder texts that new configurations point at. */
#define KESP_AM_DEFAULT_PATH_HOSPITAL "./telvex/hospital"
#define KESP_AM_DEFAULT_PATH_TMP "./telvex/tmp"
#define KESP_AM_DEFAULT_PATH_EXTRACT "./telvex/extract"
#define KESP_AM_DEFAULT_PATH_LOG "./telvex/log"
/* The single instances of those texts that configurations share. */
KESP_API extern const char kesp_am_default_path_hospital[];
KESP_API extern const char kesp_am_default_path_tmp[];
KESP_API extern const char kesp_am_default_path_extract[];
KESP_API extern const char kesp_am_default_path_log[];

/* A zeroed global configuration; n > 0 gives n empty server slots. Null when out of
 * memory. */
KESP_API kesp_global_config *kesp_event_new_global_config(int n);
KESP_API void kesp_event_free_global_config(void *g);
/* Frees addr, user and pass (not the embedded block) and clears them. */
KESP_API void kesp_event_free_proxy_config(kesp_proxy_config *p);

/* A zeroed VM configuration with every assignment index -1 and n > 0 empty
 * configuration slots; the VM id is cut to 47 characters. Null when out of memory. */
KESP_API kesp_vm_config *kesp_event_new_vm_config(const char *vm_id, int n);
KESP_API void kesp_event_free_vm_config(void *v);
/* Frees and clears the sensor text; returns s. */
KESP_API kesp_sensor_config *kesp_event_free_sensor_config(kesp_sensor_config *s);

/* A configuration with the defaults; null when out of memory. */
KESP_API kesp_am_config *kesp_event_new_am_config(void);
KESP_API void kesp_event_free_am_config(void *c);
/* A deep copy; null for a null source or when out of memory (both logged). */
KESP_API kesp_am_config *kesp_am_config_copy(const kesp_am_config *c);
/* 1 when equal, else 0 (also for a null side, which is logged). */
KESP_API int kesp_am_config_t_equal(const kesp_am_config *a, const kesp_am_config *b);
/* Logs every field at severity 7; returns 0. */
KESP_API int dump_am_config(const kesp_am_config *c);

KESP_API kesp_bm_report_event_t *kesp_event_bm_report_new(void);
KESP_API void kesp_event_bm_report_free(void *r);

KESP_C_END

#ifdef __cplusplus
/* Settings of the outside behaviour-monitoring engine. */
struct kesp_bmengine_config {
    uint8_t flag_1;
    uint8_t flag_2;
    uint8_t flag_3;
    uint32_t value_1;
    uint32_t value_2;
    std::set<std::string> texts;
};

KESP_C_BEGIN
/* Clears the flags and values and empties the text set; 1, or 0 for null. */
KESP_API int kesp_bm_config_init(kesp_bmengine_config *c);
/* Copies the scalars and, unless src is dst, the text set; 1, or 0 for a null side. */
KESP_API int kesp_bm_config_copy(const kesp_bmengine_config *src, kesp_bmengine_config *dst);
KESP_C_END
#endif

KESP_LAYOUT_ASSERT(sizeof(kesp_proxy_config) == 40, "proxy size");
KESP_LAYOUT_ASSERT(offsetof(kesp_proxy_config, addr) == 16, "proxy layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_proxy_config, pass) == 32, "proxy layout");

KESP_LAYOUT_ASSERT(sizeof(kesp_global_config) == 440, "global configuration size");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, quilm_servers) == 8, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, quilm_global_server) == 24, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, proxy_addr) == 40, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, proxy_auth_pass) == 64, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, user_agent_id) == 80, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, max_quarantined_space_mb) == 88, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, num_worker) == 104, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_value_1) == 112, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, host_guid) == 120, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_value_2) == 136, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, clp_id) == 160, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, sap_on) == 168, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, sap_expiry) == 176, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, telvexx_enabled) == 184, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, varnis_server) == 192, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, varnis_proxy) == 200, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, feature_set) == 240, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, agent_version) == 256, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, deferred_scan) == 264, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_flag_3) == 269, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, thread_pool_mode) == 272, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, ods_multi_thread_enabled) == 280, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_text_5) == 296, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_text_6) == 312, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, option_text_14) == 376, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, zvm_proxy) == 384, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, cpu_usage_label) == 424, "global layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_global_config, cpu_usage_level) == 432, "global layout");

KESP_LAYOUT_ASSERT(sizeof(kesp_am_assignment) == 170, "assignment size");
KESP_LAYOUT_ASSERT(sizeof(kesp_sensor_config) == 56, "sensor size");
KESP_LAYOUT_ASSERT(offsetof(kesp_sensor_config, sensor_text) == 24, "sensor text in slot 4");

KESP_LAYOUT_ASSERT(sizeof(kesp_vm_config) == 344, "VM configuration size");
KESP_LAYOUT_ASSERT(offsetof(kesp_vm_config, conf_from_agent) == 48, "VM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_vm_config, am_configs) == 56, "VM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_vm_config, am_assignment) == 64, "VM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_vm_config, sensor) == 240, "VM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_vm_config, folder_kernel_exclusion) == 296, "VM layout");

KESP_LAYOUT_ASSERT(sizeof(kesp_am_config) == 376, "AM configuration size");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, extlist_ArchProcessExclude) == 8, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, extlist_ProcessExclude) == 32, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, scan_dir_list) == 56, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, exception_proc_list) == 80, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, exception_proc_wildcard_enabled) == 88, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, flags) == 92, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, scanlayer_ole) == 104, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, extract_file_size) == 120, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cfg_MailTrap) == 141, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cfg_strip_macro) == 143, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, path_hospital) == 144, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, active_action_enable) == 188, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, action_generic) == 196, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, type_action_1st) == 198, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, type_action_2nd) == 215, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cfg_scanole) == 232, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cpu_limit) == 235, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cpu_usage_level) == 236, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, scan_mode) == 244, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, scan_mode) + sizeof(int32_t) -
                           offsetof(kesp_am_config, flags) == 156,
                   "compared block from flags to scan_mode");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, cfg_brenic_aggressive_level) == 296, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, brenic_level_action_1st) == 300, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, overwrite_udf_act) == 309, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, brenic_rule_exclusion_enabled) == 312, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, brenic_rule_exclusion) == 320, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, soDetectionEnabled) == 328, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, hash_bits) == 336, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, bm_enabled) == 344, "AM layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_am_config, bm_path_exclusion) == 368, "AM layout");

#endif
