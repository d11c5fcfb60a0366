/* Scan payloads: the scan request that scan task modules send to scan control, the
 * scan result that comes back (and travels on to the command handler), the records
 * of on-demand scan tasks and synchronous manual scans, and a few small event
 * records.
 *
 * Every record is a plain structure with a paired allocator (zero-filled) and a
 * deep free; texts are owned NUL-terminated heap copies unless a field says
 * otherwise. Every free accepts a null record; the frees of whole records take void*
 * so that they serve directly as an event's payload or result free callback. */
#ifndef KESP_SCAN_PAYLOAD_H
#define KESP_SCAN_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_ioplugin.h"

KESP_C_BEGIN

/* Request kinds (profile_type). */
#define KESP_SCAN_KIND_HOOK 1u /* file event of the real-time hook */
#define KESP_SCAN_KIND_AC 6u   /* on-demand task of the application-control provider */
#define KESP_SCAN_KIND_IM 7u   /* on-demand task of the integrity-monitoring provider */

/* Bits of kesp_scan_request.option. */
#define KESP_SCAN_OPT_0100 0x100u
#define KESP_SCAN_OPT_0400 0x400u
#define KESP_SCAN_OPT_NO_PLUGIN 0x800u /* the request carries no io-plugin */
#define KESP_SCAN_OPT_ASYNC_COPY 0x1000u /* asynchronous copy: neither scanned nor answered */
#define KESP_SCAN_OPT_2000 0x2000u
#define KESP_SCAN_OPT_4000 0x4000u

/* A configuration a requester may hand over with a request (kesp_config_payload.h). */
struct kesp_am_config;

/* Optional callback a request may carry to name the file's volume. */
typedef int (*kesp_get_volume_name_func)(void *priv, char *name, uint32_t *size, uint32_t *type);

/* One file to scan. Times are nanoseconds since the epoch. */
typedef struct kesp_scan_request {
    char vm_id[KESP_VM_ID_SIZE]; /* KESP_NO_VM_ID when no VM is meant */
    uint16_t profile_type;       /* request kind: KESP_SCAN_KIND_* or a manual/scheduled scan */
    uint16_t scan_origin;        /* 1, set by every builder */
    uint16_t event_type;         /* kind 1: the hook's operation; else the task's scan type */
    uint16_t request_flag;       /* 1, set by every builder */
    uint8_t volume_type;         /* three bytes of the task's private scan data */
    uint8_t volume_name_known;
    char volume_name[1];
    uint32_t volume_offset;      /* the task's value */
    uint64_t file_id;            /* printed as "[SCAN/%X]" */
    KXIOPlugIn *ioplugin;        /* owned; none with option 0x800 or 0x1000 */
    kesp_get_volume_name_func get_volume_name; /* 0 from the builders; carried to the result */
    uint32_t option;             /* KESP_SCAN_OPT_* */
    char *target;                /* the file's path */
    char *old_target;            /* former path of a rename, or none */
    char *task_text;             /* the task's text, or none */
    uint64_t target_size;
    int32_t pid;                 /* process that caused the event */
    uint32_t proc_value[3];      /* from the hook's record */
    uint64_t proc_c;             /* creation time of that process */
    uint64_t proc_execid;        /* execution id of that process */
    char *extra_data;            /* scan control's text, handed over to the result */
    int32_t uid;
    int32_t gid;
    int32_t mode;                /* file mode */
    uint64_t a;                  /* access time */
    uint64_t m;                  /* modification time */
    uint64_t c;                  /* change time */
    uint64_t event_data1;        /* from the hook's record; carried to the result */
    uint64_t event_data2;
    uint32_t hook_value[5];      /* from the hook's record */
    int64_t syscall_rc;          /* result of the intercepted call */
    int32_t syscall_mode;        /* mode argument of a chmod */
    uint32_t syscall_uid;        /* arguments of a chown */
    uint32_t syscall_gid;
    uint64_t op;                 /* when the request was built */
    char *proc_img_path;         /* image path of the process */
    uint32_t hook_flags;         /* from the hook's record */
    char *extra_text_1;          /* freed with the request; set by no builder here */
    char *extra_text_2;
    struct kesp_am_config *am_config; /* configuration given with the request, or none;
                                       * the requester's: the request never frees it */
} kesp_scan_request;

/* Bytes of the inline virus name, its NUL included. */
#define KESP_VIRUS_NAME_SIZE 64
/* Virus names with this prefix are not reported to the agent side. */
#define KESP_VIRUS_NAME_UNREPORTED_PREFIX "PACP_"

/* One detection; a node of the result's detection queue. */
typedef struct kesp_scan_virus_info {
    char virus_name[KESP_VIRUS_NAME_SIZE];
    char *name_suffix;            /* owned */
    uint32_t detection_code;
    int32_t malware_type;         /* reported to the agent side */
    uint8_t action_1st;
    uint8_t action_2nd;
    int32_t action_1st_result;
    int32_t action_2nd_result;
    uint64_t time_1_ns;
    uint64_t time_2_ns;
    char *detail_text;            /* owned through the GLib allocator */
    struct kesp_scan_virus_info *next;
} kesp_scan_virus_info;

/* A node of the result's error list. */
typedef struct kesp_scan_error_info {
    char *text; /* owned */
    int32_t status;
    struct kesp_scan_error_info *next;
} kesp_scan_error_info;

/* A node of the result's object list: one scanned object inside the file. */
typedef struct kesp_scan_object_info {
    char *name; /* owned */
    uint32_t major_type;
    uint32_t minor_type;
    char *mime_type; /* owned */
    char *file_ext;  /* owned */
    uint32_t reserved;
    struct kesp_scan_object_info *next;
} kesp_scan_object_info;

/* Detections by list: "UDF", "CDF", "GLOBAL". */
#define KESP_DETECTION_EVENTS 3
typedef struct kesp_scan_detection_event {
    char *virus_name;   /* GLib-owned */
    char *long_name;    /* GLib-owned */
    char *malware_name; /* GLib-owned */
    int16_t action_1st;
    int16_t action_2nd;
    uint32_t malware_type; /* index into the 17 malware-type names, or 17 */
    uint32_t level;
    char *detected_sha1;   /* GLib-owned; 40 hexadecimal digits */
} kesp_scan_detection_event;

/* Releases the configuration a result applied (a counted reference). */
typedef void (*kesp_config_release_func)(void *config);

/* Bytes of the inline engine and pattern version texts. */
#define KESP_VERSION_TEXT_SIZE 64
/* Malware types and detection levels with an action of their own. */
#define KESP_SCAN_MALWARE_TYPES 17
#define KESP_SCAN_LEVELS 4

/* Scan status values of scan_rc. */
#define KESP_SCAN_RC_VIRUS 2
#define KESP_SCAN_RC_FAILED 3
/* Engine return code of a failed cloud query. */
#define KESP_SCAN_ENGINE_RC_CLOUD_FAILED (-66)

/* The answer of scan control for one file. */
typedef struct kesp_scan_result {
    /* copy of the request */
    char vm_id[KESP_VM_ID_SIZE];
    uint16_t profile_type;
    uint16_t scan_origin;
    uint16_t event_type;
    uint16_t request_flag;
    uint8_t volume_type;
    uint8_t volume_name_known;
    char volume_name[1];
    uint32_t volume_offset;
    char *target;    /* owned copy */
    char *task_text; /* owned copy, or none */
    uint64_t target_size;
    uint64_t file_id;

    /* detections */
    int32_t virus_count;
    kesp_scan_virus_info *virus_first;
    kesp_scan_virus_info *virus_last;

    /* verdict bytes */
    uint8_t cpu_limit; /* percent; copied into the type-1 dispatch reply */
    uint8_t scanned;   /* cleared before the scan; copied into the type-1 dispatch reply */
    uint8_t report;    /* 1: send to the command handler */
    uint8_t use_quilm;
    uint8_t active_action_enable;
    uint8_t first_action;
    uint8_t second_action;
    uint8_t other_action;
    uint8_t generic_action;
    uint8_t type_first_actions[KESP_SCAN_MALWARE_TYPES];
    uint8_t type_second_actions[KESP_SCAN_MALWARE_TYPES];
    uint8_t level_first_actions[KESP_SCAN_LEVELS];
    uint8_t level_second_actions[KESP_SCAN_LEVELS];
    uint8_t overwrite_cdf_act;
    uint8_t overwrite_udf_act;

    int32_t scan_rc;    /* KESP_SCAN_RC_*; copied into the type-1 dispatch reply */
    int32_t error_code; /* the engine's return code */

    /* scan control's working fields */
    uint32_t max_layer;
    uint32_t nr_unscannable;
    uint32_t nr_scan_error;
    uint32_t nr_clean;
    uint32_t nr_virus;
    uint32_t nr_error;
    uint32_t nr_action_error;
    uint32_t nr_virus_cleaned;
    uint32_t nr_action_deny;
    uint32_t nr_action_quarantine;
    uint32_t nr_virus_in_compressed_file;
    uint32_t options;    /* the request's option with bit 1 set */
    uint32_t scan_id;    /* low 32 bits of the request's file id */
    int32_t config_id;
    kesp_get_volume_name_func get_volume_name; /* carried from the request */
    void *time_info;     /* timing record of scan control; not owned */
    void *config_info;   /* the applied configuration, a counted reference */
    kesp_config_release_func config_info_release; /* null: released with free */
    int32_t first_action_result;
    int32_t second_action_result;
    int32_t top_action_status;
    uint32_t corrupted;
    uint32_t pacp_count;
    uint32_t virus_flag;
    uint32_t soSubmissionEnabled;
    int32_t dt_type;
    int32_t dt_subtype;
    uint32_t hash_value_cal_enabled; /* hash settings applied */
    uint32_t max_hash_file_size_bytes;
    uint32_t wanted_hash_types;
    uint32_t caled_hash_types;
    uint32_t quarantine_type;        /* 0 quarantine, 1 backup of a suspicious file */
    int64_t quarantine_size;
    char *quarantine_info;           /* owned */
    char *mime_type;                 /* owned */
    char *file_ext;                  /* owned: the extension without its dot */
    char *detected_sha1;             /* owned */
    char engine_version[KESP_VERSION_TEXT_SIZE];
    char pattern_version[KESP_VERSION_TEXT_SIZE];
    uint32_t error_count;
    kesp_scan_error_info *error_first;
    kesp_scan_error_info *error_last;
    uint32_t object_count;
    kesp_scan_object_info *object_first;
    kesp_scan_object_info *object_last;

    /* process data */
    uint64_t target_mtime;
    int32_t pid;
    uint64_t proc_c;
    uint64_t proc_execid;
    char *proc_img_path; /* owned copy */
    int32_t brenic_detection_level;

    kesp_scan_detection_event detection_events[KESP_DETECTION_EVENTS];

    /* hashes and quarantine copy data */
    char *file_md5_str;    /* owned, 32 hexadecimal digits */
    char *file_sha1_str;   /* owned, 40 */
    char *file_sha256_str; /* owned, 64 */
    char *path_sha1_str;   /* owned, 40 */
    unsigned char *file_sha1; /* owned, 20 bytes */
    unsigned char *path_sha1; /* owned, 20 bytes */

    char *extra_data;      /* taken over from the request */
    uint64_t event_data1;  /* carried from the request */
    uint64_t event_data2;

    /* Appended fields: every field above keeps its place. */
    uint32_t content_flag; /* active content was found in the file (the upload check) */
    uint32_t content_done; /* 1: the active-content verdict is final */
    uint32_t engine_type;  /* engine that decided: KESP_SCAN_ENGINE_* */
    char *old_target;      /* owned copy of the request's former path, or none */
} kesp_scan_result;

/* Values of kesp_scan_result.engine_type. */
#define KESP_SCAN_ENGINE_PATTERN 0u        /* the scan engine's patterns */
#define KESP_SCAN_ENGINE_ACTIVE_CONTENT 1u /* active-content inspection */

/* Include and exclude lists of an on-demand scan. */
typedef struct kesp_rtscan_filter {
    int32_t nr_include_ext;
    char **include_exts;
    int32_t nr_include_dir;
    char **include_dirs;
    int32_t nr_exclude_ext;
    char **exclude_exts;
    int32_t nr_exclude_dir;
    char **exclude_dirs;
    int32_t nr_exclude_proc;
    char **exclude_procs;
    uint64_t cfg_not_scan_network_directory;
} kesp_rtscan_filter;

/* Real-time filters of a VM. */
#define KESP_RTSCAN_HOURS 168
typedef struct kesp_rtscan_config {
    char vm_id[KESP_VM_ID_SIZE];
    int32_t nr_config;
    kesp_rtscan_filter **configs; /* nr_config entries, owned; an entry may be none */
    int32_t rts_idx[KESP_RTSCAN_HOURS];         /* filter per hour of the week; negative = none */
    int32_t ms_idx;
    int32_t ss_idx;
    uint32_t rtFeaturesOn;
} kesp_rtscan_config;

/* The full-scan module's command to an on-demand scan provider. */
typedef struct kesp_event_ods_cmd {
    char vm_id[KESP_VM_ID_SIZE];
    uint32_t profile_type; /* the task's value */
    uint32_t scan_type;    /* 3 to 6 select the outside providers, others scan control */
    kesp_rtscan_filter *filter; /* owned */
    char *root_dir;             /* owned */
} kesp_event_ods_cmd;

/* Return codes of kesp_event_ods_cmd_result. */
#define KESP_ODS_CMD_DONE 0
#define KESP_ODS_CMD_NO_TASK (-1)
typedef struct kesp_event_ods_cmd_result {
    int32_t rc;
    uint32_t files;
    uint32_t detections;
    uint32_t errors;
    kesp_rtscan_filter *filter; /* owned */
} kesp_event_ods_cmd_result;

/* Reasons of kesp_scan_vm_state (kesp_scan_vm_rc_t). A stopped full-scan task reports
 * its own end code instead. */
typedef enum kesp_scan_vm_rc_t {
    KESP_SCAN_VM_RC_OK = 0,              /* a running task's state, the end of a walk */
    KESP_SCAN_VM_RC_DEPTH_EXCEEDED = 10, /* a directory deeper than the walk's limit */
} kesp_scan_vm_rc_t;

/* State of a scan task: the end of an on-demand walk (KESP_EVENT_MANUALSCAN_FINISHED),
 * a depth report (KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED) and the task states the full-scan
 * module reports (KESP_EVENT_MGMT_SCAN_STARTED and the three after it). Allocated zeroed
 * by the sender, owned by the event, freed with free. */
typedef struct kesp_scan_vm_state {
    char vm_id[KESP_VM_ID_SIZE]; /* the 48th character is always NUL */
    uint32_t profile_type;
    uint32_t scan_type;          /* 0 when the sender does not keep it */
    uint32_t reason;             /* kesp_scan_vm_rc_t or a stopped task's end code */
    uint32_t rc;                 /* 0, or the end detail of a stopped task */
    uint32_t task_alive;         /* 1 while the task lives, 0 once it ended */
    uint32_t queue_elapsed;      /* seconds in a queue */
    uint32_t pause_elapsed;      /* seconds paused */
    uint32_t run_elapsed;        /* seconds running */
    uint32_t files;
    uint32_t detections;
    uint32_t errors;
    uint32_t reserved;           /* zero */
    const char *path;            /* depth report: the directory, not owned, valid only during
                                    the synchronous send; none otherwise */
} kesp_scan_vm_state;

/* Longest path of a synchronous manual scan, in characters. */
#define KESP_ODS_SYNC_PATH_MAX 1023
/* Action of a synchronous manual scan that the agent gave no valid value for. */
#define KESP_ODS_SYNC_ACTION_NONE 255

typedef struct kesp_ods_sync_request {
    char *batchID;
    char traceID[KESP_VM_ID_SIZE];
    int16_t action;
    int32_t file_count;
    char **files; /* file_count owned paths */
    /* Appended: every field above keeps its place. */
    char vm_id[KESP_VM_ID_SIZE]; /* VM whose manual-scan configuration applies; empty: the
                                    VM of the last VM configuration received */
} kesp_ods_sync_request;

typedef struct kesp_ods_sync_infected_file {
    char *path;
    char *virus_name;
    uint32_t major_type;
    uint32_t action;
    char *quarantine_id;
    uint32_t error_code;
    struct kesp_ods_sync_infected_file *next;
} kesp_ods_sync_infected_file;

typedef struct kesp_ods_sync_response {
    char *text;
    uint32_t numOfFileScanned;
    uint32_t numOfFileInfected;
    uint64_t values[7];
    kesp_ods_sync_infected_file *infected; /* owned list */
} kesp_ods_sync_response;

typedef struct kesp_convert_ods_sync_result {
    int32_t rc;
    kesp_ods_sync_request *request;   /* owned */
    kesp_ods_sync_response *response; /* owned */
} kesp_convert_ods_sync_result;

/* Profile types of a queued scan task. */
#define KESP_SCAN_TASK_PROFILE_MANUAL 2u      /* manual anti-malware scan */
#define KESP_SCAN_TASK_PROFILE_SCHEDULED 3u   /* scheduled anti-malware scan */
#define KESP_SCAN_TASK_PROFILE_IM_BASELINE 4u /* integrity baseline */
#define KESP_SCAN_TASK_PROFILE_IM_CHANGES 5u  /* integrity scan for changes */
/* Scan types of a queued scan task. */
#define KESP_SCAN_TASK_TYPE_AM 2u /* anti-malware */
#define KESP_SCAN_TASK_TYPE_IM 3u /* integrity monitoring */

/* Payload of KESP_EVENT_MANUALSCAN_START from the command handler to the full-scan
 * module: queue a scan task for a VM. */
typedef struct kesp_scan_task_start {
    char vm_id[KESP_VM_ID_SIZE]; /* byte 47 always 0 */
    uint32_t profile_type;       /* KESP_SCAN_TASK_PROFILE_* */
    uint32_t scan_type;          /* KESP_SCAN_TASK_TYPE_* */
    uint64_t reserved;           /* zero */
} kesp_scan_task_start;

/* Payload of KESP_EVENT_MANUALSCAN_STOP: stop the VM's task of a scan type. */
typedef struct kesp_scan_task_stop {
    char vm_id[KESP_VM_ID_SIZE]; /* byte 47 always 0 */
    uint32_t scan_type;          /* KESP_SCAN_TASK_TYPE_AM from the command handler */
} kesp_scan_task_stop;

/* Payload of KESP_EVENT_COMMON_AGENT_ACTIVATION: a VM's activation state (49 bytes,
 * allocated zeroed, freed with free). */
typedef struct kesp_agent_activation {
    char vm_id[KESP_VM_ID_SIZE]; /* byte 47 always 0 */
    uint8_t state;               /* the low 8 bits of the agent's value; 0 deactivated */
} kesp_agent_activation;

/* Payload of KESP_EVENT_MANUALSCAN_RESTORE: a saved full-scan task brought back, with
 * the values of one block of the VM's task state file. */
typedef struct kesp_event_scan_restore {
    char vm_id[KESP_VM_ID_SIZE];
    uint32_t profile_type;
    uint32_t scan_type;
    uint32_t state;
    uint32_t queue_elapsed;
    uint32_t pause_elapsed;
    uint32_t run_elapsed;
    uint32_t counters[3];
} kesp_event_scan_restore;

/* limit_kind of kesp_qtn_full_t. */
#define KESP_QTN_LIMIT_APPLIANCE 0u /* the total of all VMs (the only one scan control sends) */
#define KESP_QTN_LIMIT_VM 1u        /* any non-zero value: a VM's own limit */

/* Payload of KESP_EVENT_MGMT_QTN_FULL from scan control to the command handler: a
 * file did not fit into the quarantine. */
typedef struct kesp_qtn_full_t {
    char vm_id[KESP_VM_ID_SIZE]; /* VM of the file that did not fit */
    uint32_t limit_kind;         /* KESP_QTN_LIMIT_* */
    uint64_t used_kb;            /* total usage of all VMs, in kB */
    uint64_t limit_mb;           /* the limit, in MB */
    int64_t file_size;           /* bytes of the file */
} kesp_qtn_full_t;

/* Cloud-scan connection states. */
#define KESP_QUILM_DISCONNECTED 0
#define KESP_QUILM_CONNECTED 1
typedef struct kesp_quilm_connection_event {
    int32_t state;
    char *server;
    char *error; /* "%s, %d[0x%X](%s)" on a disconnect, none on a connect */
} kesp_quilm_connection_event;

typedef struct kesp_hc_cat_common_event {
    int32_t state;
    char *text;
} kesp_hc_cat_common_event;

/* One node of the pattern-version list. */
#define KESP_PATTERN_NAME_SIZE 64
typedef struct kesp_patterns_version {
    char name[KESP_PATTERN_NAME_SIZE];
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint64_t time; /* seconds since the epoch */
    struct kesp_patterns_version *next;
} kesp_patterns_version;

/* Payload of KESP_EVENT_MGMT_GET_NOTIFICATIONS. */
typedef struct kesp_get_notifications {
    void *first;  /* owned */
    void *second; /* owned */
} kesp_get_notifications;

KESP_API kesp_scan_request *kesp_event_new_scan_request(void);
/* Frees the texts, then the io-plugin through its cf_Free (else free), then the
 * rest. A holder that lends its io-plugin clears the field first. am_config is
 * never freed here: it stays the requester's. */
KESP_API void kesp_event_free_scan_request(void *request);

KESP_API kesp_scan_result *kesp_event_new_scan_result(void);
KESP_API void kesp_event_free_scan_result(void *result);
KESP_API kesp_scan_virus_info *kesp_event_new_virus_info(void);
/* Appends a detection node to the result's queue and counts it. */
KESP_API void kesp_event_append_virus_info(kesp_scan_result *res, kesp_scan_virus_info *info);
/* Removes and frees the first detection; returns res. */
KESP_API kesp_scan_result *kesp_event_free_top_virus_info(kesp_scan_result *res);
/* Removes and frees every detection; returns res. */
KESP_API kesp_scan_result *kesp_event_free_virus_info(kesp_scan_result *res);

KESP_API kesp_rtscan_filter *kesp_event_new_rtscan_filter(void);
/* A deep copy; none when f is none or out of memory. */
KESP_API kesp_rtscan_filter *kesp_event_copy_rtscan_filter(const kesp_rtscan_filter *f);
/* A new array of n copies (none entries stay none); none when n < 1 or out of memory. */
KESP_API kesp_rtscan_filter **kesp_event_copy_rtscan_filters(kesp_rtscan_filter *const *array, int n);
KESP_API void kesp_event_free_rtscan_filter(void *filter);
KESP_API void kesp_event_free_rtscan_filters(kesp_rtscan_filter **array, int n);
KESP_API kesp_rtscan_config *kesp_event_new_rtscan_config(void);
KESP_API void kesp_event_free_rtscan_config(void *config);

KESP_API kesp_event_ods_cmd *kesp_event_new_ods_cmd(void);
KESP_API void kesp_event_free_ods_cmd(void *cmd);
KESP_API kesp_event_ods_cmd_result *kesp_event_new_ods_cmd_result(void);
KESP_API void kesp_event_free_ods_cmd_result(void *result);

KESP_API kesp_ods_sync_request *kesp_event_new_ods_sync_request(void);
KESP_API void kesp_event_free_ods_sync_request(void *request);
KESP_API kesp_ods_sync_response *kesp_event_new_ods_sync_response(void);
KESP_API void kesp_event_free_ods_sync_response(void *response);
KESP_API kesp_ods_sync_infected_file *kesp_event_new_ods_sync_infected_file(void);
/* Frees every node of the list with its texts. */
KESP_API void kesp_event_free_ods_sync_infected_files(kesp_ods_sync_infected_file *list);
KESP_API kesp_convert_ods_sync_result *kesp_event_new_convert_ods_sync_result(void);
KESP_API void kesp_event_free_convert_ods_sync_result(void *result);

/* A start or stop record for vm_id (cut to 47 characters); null when out of memory.
 * The records own nothing: their frees (and plain free) release them. */
KESP_API kesp_scan_task_start *kesp_event_new_scan_task_start(const char *vm_id, uint32_t profile_type,
                                                              uint32_t scan_type);
KESP_API void kesp_event_free_scan_task_start(void *start);
KESP_API kesp_scan_task_stop *kesp_event_new_scan_task_stop(const char *vm_id, uint32_t scan_type);
KESP_API void kesp_event_free_scan_task_stop(void *stop);

/* A filled quarantine-full notice (vm_id cut to 47 characters); null when out of
 * memory. It owns nothing: its free (and plain free) releases it. */
KESP_API kesp_qtn_full_t *kesp_event_new_qtn_full(const char *vm_id, uint32_t limit_kind,
                                                  uint64_t used_kb, uint64_t limit_mb,
                                                  int64_t file_size);
KESP_API void kesp_event_free_qtn_full(void *notice);

KESP_API kesp_quilm_connection_event *kesp_event_new_quilm_connection(void);
KESP_API void kesp_event_free_quilm_connection(void *event);
KESP_API kesp_hc_cat_common_event *kesp_event_new_hc_cat_common(void);
KESP_API void kesp_event_free_hc_cat_common(void *event);
KESP_API kesp_patterns_version *kesp_event_new_patterns_version(void);
/* Frees every node of the list. */
KESP_API void kesp_event_free_patterns_version(void *list);
KESP_API kesp_get_notifications *kesp_event_new_get_notifications(void);
KESP_API void kesp_event_free_get_notifications(void *notifications);

KESP_C_END

KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, profile_type) == 48, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, volume_type) == 56, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, volume_offset) == 60, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, file_id) == 64, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, ioplugin) == 72, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, option) == 88, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, target) == 96, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, target_size) == 120, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, pid) == 128, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, proc_c) == 144, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, extra_data) == 160, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, uid) == 168, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, a) == 184, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, event_data1) == 208, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, hook_value) == 224, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, syscall_rc) == 248, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, op) == 272, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, proc_img_path) == 280, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, extra_text_2) == 304, "request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_request, am_config) == 312, "request layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_scan_request) == 320, "request size");

KESP_LAYOUT_ASSERT(sizeof(kesp_scan_virus_info) == 128, "detection node size");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, name_suffix) == 64, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, malware_type) == 76, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, action_1st) == 80, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, action_1st_result) == 84, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, time_1_ns) == 96, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, detail_text) == 112, "detection layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_virus_info, next) == 120, "detection layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_scan_object_info) == 48, "object node size");

KESP_LAYOUT_ASSERT(sizeof(kesp_rtscan_filter) == 88, "filter size");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_filter, include_dirs) == 24, "filter layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_filter, exclude_procs) == 72, "filter layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_filter, cfg_not_scan_network_directory) == 80, "filter");
KESP_LAYOUT_ASSERT(sizeof(kesp_rtscan_config) == 752, "real-time filters size");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_config, configs) == 56, "real-time filters layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_config, rts_idx) == 64, "real-time filters layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_rtscan_config, ms_idx) == 736, "real-time filters layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_event_ods_cmd) == 72, "ods command size");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_ods_cmd, profile_type) == 48, "ods command layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_ods_cmd, scan_type) == 52, "ods command layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_ods_cmd, filter) == 56, "ods command layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_ods_cmd, root_dir) == 64, "ods command layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_scan_vm_state) == 104, "scan state size");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, profile_type) == 48, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, scan_type) == 52, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, reason) == 56, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, rc) == 60, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, task_alive) == 64, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, queue_elapsed) == 68, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, pause_elapsed) == 72, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, run_elapsed) == 76, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, files) == 80, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, errors) == 88, "scan state layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_vm_state, path) == 96, "scan state layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_event_ods_cmd_result) == 24, "ods command result size");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_ods_cmd_result, filter) == 16, "ods result layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_ods_sync_request) == 120, "sync request size");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_request, traceID) == 8, "sync request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_request, action) == 56, "sync request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_request, file_count) == 60, "sync request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_request, files) == 64, "sync request layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_request, vm_id) == 72, "sync request layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_ods_sync_response) == 80, "sync response size");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_response, infected) == 72, "sync response layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_ods_sync_infected_file) == 48, "infected file size");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_infected_file, major_type) == 16, "infected layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_infected_file, quarantine_id) == 24, "infected layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_ods_sync_infected_file, next) == 40, "infected layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_convert_ods_sync_result) == 24, "converted result size");
KESP_LAYOUT_ASSERT(offsetof(kesp_patterns_version, next) == 88, "pattern node: 88 data bytes");
KESP_LAYOUT_ASSERT(sizeof(kesp_scan_task_start) == 64, "task start size");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_task_start, profile_type) == 48, "task start layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_task_start, scan_type) == 52, "task start layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_task_start, reserved) == 56, "task start layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_scan_task_stop) == 52, "task stop size");
KESP_LAYOUT_ASSERT(offsetof(kesp_scan_task_stop, scan_type) == 48, "task stop layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_agent_activation) == 49, "activation record size");
KESP_LAYOUT_ASSERT(offsetof(kesp_agent_activation, state) == 48, "activation record layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_event_scan_restore) == 84, "restore record size");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_scan_restore, state) == 56, "restore record layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_event_scan_restore, counters) == 72, "restore record layout");
KESP_LAYOUT_ASSERT(sizeof(kesp_qtn_full_t) == 80, "quarantine-full size");
KESP_LAYOUT_ASSERT(offsetof(kesp_qtn_full_t, limit_kind) == 48, "quarantine-full layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_qtn_full_t, used_kb) == 56, "quarantine-full layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_qtn_full_t, limit_mb) == 64, "quarantine-full layout");
KESP_LAYOUT_ASSERT(offsetof(kesp_qtn_full_t, file_size) == 72, "quarantine-full layout");

#endif
