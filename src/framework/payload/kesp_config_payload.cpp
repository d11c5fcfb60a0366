/* Configuration payloads: allocators with defaults, the record tables that the deep
 * frees and the debug dump of the anti-malware scan configuration walk, the deep
 * copy and the equality test.
 *
 * The equality test compares the plain values from flags to scan_mode as one byte
 * block, engine folder pointers and padding included: new records are zero-filled
 * and copies are byte copies, so padding never differs between equal records, and
 * two configurations compare equal only when they share the same folder texts. */
#include "kespcommon/kesp_config_payload.h"

#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_record_table.h"
#include "payload/kesp_payload_log.h"

// New configurations point their path fields straight at these arrays. kesp_am_config_copy keeps
// such pointers rather than duplicating them, so these arrays are shared by every configuration
// that still holds a default path.
const char kesp_am_default_path_hospital[] = KESP_AM_DEFAULT_PATH_HOSPITAL;
const char kesp_am_default_path_tmp[] = KESP_AM_DEFAULT_PATH_TMP;
const char kesp_am_default_path_extract[] = KESP_AM_DEFAULT_PATH_EXTRACT;
const char kesp_am_default_path_log[] = KESP_AM_DEFAULT_PATH_LOG;

namespace {

// Source name for every record table in this file and for the log lines of the copy and equality
// test.
const char kAmConfigSrc[] = "kesp_am_config";

/* Defaults of a new anti-malware configuration. */
constexpr uint32_t kDefaultFlags = 0x6215b;
// Each kDefault constant is written into a new configuration by kesp_event_new_am_config. Any
// field without a constant here keeps the zero that calloc gives it.
constexpr int32_t kDefaultScanlayerDecompress = 20;
constexpr int32_t kDefaultScanlayerMsg = 5;
constexpr int32_t kDefaultScanlayerOle = 20;
constexpr int32_t kDefaultScanlayerRtf = 5;
constexpr int32_t kDefaultExtractFileCount = 10;
constexpr int32_t kDefaultExtractFileRatio = 0;
// 2147483647 is the largest int32_t value.
constexpr int32_t kDefaultExtractFileSize = 2147483647;
constexpr int32_t kDefaultSpyware = 1;
constexpr int32_t kDefaultGreyarea = 255;
constexpr uint32_t kDefaultProductId = 2;
constexpr int32_t kDefaultPETrapSensitivity = 1;
constexpr uint8_t kDefaultScriptPatternOption = 0;
constexpr uint8_t kDefaultMailTrap = 1;
constexpr uint8_t kDefaultAggressive = 1;
constexpr int32_t kDefaultHeuristicLevel = 2;
constexpr int32_t kDefaultMemoryDecompressSize = 409600;
constexpr int32_t kDefaultVerboseLevel = 0;
constexpr int16_t kDefaultActiveActionEnable = 1;
// Both action defaults equal kDefaultTypeAction and kDefaultBrenicLevelAction, so a new record
// starts with the same value in every first and second action slot.
constexpr int16_t kDefaultAction1st = 25;
constexpr int16_t kDefaultAction2nd = 25;
constexpr int16_t kDefaultActionOther = 0;
constexpr int16_t kDefaultActionGeneric = 0;
constexpr uint8_t kDefaultTypeAction = 25;
constexpr uint8_t kDefaultScanole = 1;
constexpr uint8_t kDefaultScanoleExploit = 1;
constexpr uint8_t kDefaultEngineSwitch = 1;
constexpr int32_t kDefaultCpuUsageLevel = 3;
constexpr int32_t kDefaultEngineValue = 1;
constexpr int32_t kDefaultScanMode = 3;
constexpr int32_t kDefaultBrenicAggressiveLevel = 4;
constexpr uint8_t kDefaultBrenicLevelAction = 25;
constexpr uint8_t kDefaultOverwriteAct = 255; /* none */

/* Bytes compared as one block, from flags to the end of scan_mode. */
constexpr size_t kPlainBlockSize = 156;
/* Bytes of the level and overwrite actions, compared as one block. */
constexpr size_t kLevelActionBytes = 10;

// Reaches the char * field that sits offset bytes into the record, so a loop over table entries or
// offsetof values can read or replace any text field. The offset must name a char * member.
char **text_at(kesp_am_config *c, size_t offset)
{
    return reinterpret_cast<char **>(reinterpret_cast<char *>(c) + offset);
}

// Const form: returns the field's current value instead of its address, for reading a source or
// comparing.
const char *text_at(const kesp_am_config *c, size_t offset)
{
    return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(c) + offset);
}

/* Equal when both are null or both hold the same characters. */
bool text_equal(const char *a, const char *b)
{
    // A null text equals only another null. Example: null against an empty string gives false, and
    // strcmp is never reached with a null.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

using Proxy = kesp_proxy_config;
using Global = kesp_global_config;
using Sensor = kesp_sensor_config;
using Am = kesp_am_config;
using Vm = kesp_vm_config;
using BmReport = kesp_bm_report_event_t;

// TEXT lists an owned string that carries no dump label. EMBED nests another table for a struct
// held in place inside the record.
#define TEXT(type, member) KESP_REC_STR(type, member, nullptr, 0)
#define EMBED(type, member, table) KESP_REC_NESTED(type, member, KESP_REC_EMBED, nullptr, 0, 0, table)

// The proxy record owns three strings. It is embedded twice in the global configuration, as
// varnis_proxy and zvm_proxy.
const kesp_record_field kProxyFields[] = {TEXT(Proxy, addr), TEXT(Proxy, user), TEXT(Proxy, pass)};
const kesp_record_table kProxy = KESP_RECORD_TABLE(Proxy, kAmConfigSrc, kProxyFields, nullptr, nullptr);

// quilm_servers is read as a text list whose length is n_quilm_server, the count set by
// kesp_event_new_global_config.
const kesp_record_field kGlobalFields[] = {
    KESP_REC_LIST(Global, quilm_servers, n_quilm_server, KESP_REC_TEXT_LIST, nullptr, 0, nullptr),
    TEXT(Global, quilm_global_server),
    TEXT(Global, proxy_addr),
    TEXT(Global, proxy_auth_user),
    TEXT(Global, proxy_auth_pass),
    TEXT(Global, manager_guid),
    TEXT(Global, user_agent_id),
    TEXT(Global, host_guid),
    TEXT(Global, option_text_1),
    TEXT(Global, tenant_id),
    TEXT(Global, option_text_2),
    TEXT(Global, clp_id),
    TEXT(Global, varnis_server),
    EMBED(Global, varnis_proxy, &kProxy),
    TEXT(Global, option_text_3),
    TEXT(Global, agent_version),
    TEXT(Global, option_text_5),
    TEXT(Global, option_text_6),
    TEXT(Global, option_text_7),
    TEXT(Global, option_text_8),
    TEXT(Global, option_text_9),
    TEXT(Global, option_text_10),
    TEXT(Global, option_text_11),
    TEXT(Global, option_text_12),
    TEXT(Global, option_text_13),
    TEXT(Global, option_text_14),
    EMBED(Global, zvm_proxy, &kProxy),
    TEXT(Global, cpu_usage_label),
};
// kGlobal walks each owned text of the global configuration, including the two embedded proxy
// records.
const kesp_record_table kGlobal = KESP_RECORD_TABLE(Global, kAmConfigSrc, kGlobalFields, nullptr, nullptr);

// The sensor record has one owned text and is embedded in the VM configuration.
const kesp_record_field kSensorFields[] = {TEXT(Sensor, sensor_text)};
const kesp_record_table kSensor = KESP_RECORD_TABLE(Sensor, kAmConfigSrc, kSensorFields, nullptr, nullptr);

/* The dump writes one line per entry, in table order; the owned texts without a
 * label (option_text_*) are freed and copied but not dumped. */
#define AM_LINE(name) "[AmConfig] ==" name " = "
// AM_NUM prints the member in decimal after its label and ends the line.
#define AM_NUM(member, name) KESP_REC_NUM(Am, member, KESP_REC_DEC, AM_LINE(name), KESP_REC_F_EOL)
#define AM_TEXT(member, name) KESP_REC_STR(Am, member, AM_LINE(name), KESP_REC_F_EOL)
// AM_PATH entries have kind KESP_REC_TEXT_REF, not KESP_REC_TEXT. kesp_am_config_copy duplicates
// only KESP_REC_TEXT entries, so a copy keeps these path pointers as they are.
#define AM_PATH(member) KESP_REC_FIELD(Am, member, KESP_REC_TEXT_REF, AM_LINE(#member), KESP_REC_F_EOL, 0)
/* the flags and their bits carry one more space before the value */
#define AM_BIT(mask) KESP_REC_NUM_BIT(Am, flags, mask, AM_LINE(#mask) " ", KESP_REC_F_EOL)

// The order of entries sets the order of the dump lines. Every owned text must also appear here,
// because the copy loops over this array to find the texts it duplicates. A text field left out of
// this array would keep the source's pointer after a copy.
const kesp_record_field kAmFields[] = {
    KESP_REC_LINE(KESP_REC_ADDRESS, "[AmConfig] -->dump_am_config", KESP_REC_F_EOL),
    AM_NUM(config_id, "config_id"),
    AM_NUM(list_allow_blank_item, "list_allow_blank_item"),
    AM_TEXT(scan_dir_list, "scan_dir_list"),
    AM_TEXT(extlist_ArchProcessExclude, "extlist_ArchProcessExclude"),
    AM_TEXT(extlist_ArchProcessBlock, "extlist_ArchProcessBlock"),
    AM_TEXT(extlist_ArchProcess, "extlist_ArchProcess"),
    AM_TEXT(extlist_ProcessExclude, "extlist_ProcessExclude"),
    AM_TEXT(extlist_ProcessBlock, "extlist_ProcessBlock"),
    AM_TEXT(extlist_Process, "extlist_Process"),
    AM_TEXT(mime_typelist_ProcessExclude, "mime_typelist_ProcessExclude"),
    AM_TEXT(mime_typelist_ProcessBlock, "mime_typelist_ProcessBlock"),
    AM_TEXT(mime_typelist_Process, "mime_typelist_Process"),
    AM_TEXT(exception_file_list, "exception_file_list"),
    AM_TEXT(exception_dir_list, "exception_dir_list"),
    AM_TEXT(exception_proc_list, "exception_proc_list"),
    AM_NUM(exception_proc_wildcard_enabled, "exception_proc_wildcard_enabled"),
    KESP_REC_NUM(Am, flags, KESP_REC_HEX_UPPER, AM_LINE("flags") " ", KESP_REC_F_EOL),
    AM_BIT(SFLAG_ACTIVE_SCAN),
    AM_BIT(SFLAG_PROCESS_ALL_FILE),
    AM_BIT(SFLAG_EXTRACT_ARCHIVE),
    AM_BIT(SFLAG_EXPAND_LITE),
    AM_NUM(scanlayer_decompress, "scanlayer_decompress"),
    AM_NUM(scanlayer_msg, "scanlayer_msg"),
    AM_NUM(scanlayer_ole, "scanlayer_ole"),
    AM_NUM(scanlayer_rtf, "scanlayer_rtf"),
    AM_NUM(extract_file_count, "extract_file_count"),
    AM_NUM(extract_file_ratio, "extract_file_ratio"),
    AM_NUM(extract_file_size, "extract_file_size"),
    AM_NUM(cfg_spyware, "cfg_spyware"),
    AM_NUM(cfg_greyarea, "cfg_greyarea"),
    KESP_REC_NUM(Am, cfg_product_id, KESP_REC_HEX_UPPER, AM_LINE("cfg_product_id"), KESP_REC_F_EOL),
    AM_NUM(cfg_PETrapSensitivity, "cfg_PETrapSensitivity"),
    AM_NUM(cfg_ScriptPatternOption, "cfg_ScriptPatternOption"),
    AM_NUM(cfg_MailTrap, "cfg_MailTrap"),
    AM_NUM(cfg_aggressive, "cfg_aggressive"),
    AM_NUM(cfg_strip_macro, "cfg_strip_macro"),
    AM_NUM(cfg_brenic_aggressive_level, "cfg_brenic_aggressive_level"),
    AM_NUM(soDetectionEnabled, "soDetectionEnabled"),
    AM_NUM(soSubmissionEnabled, "soSubmissionEnabled"),
    AM_PATH(path_hospital),
    AM_PATH(path_tmp),
    AM_PATH(path_log),
    AM_NUM(heuristic_level, "heuristic_level"),
    AM_NUM(memory_decompress_size, "memory_decompress_size"),
    AM_NUM(verbose_level, "verbose_level"),
    AM_NUM(active_action_enable, "active_action_enable"),
    AM_NUM(action_1st, "action_1st"),
    AM_NUM(action_2nd, "action_2nd"),
    AM_NUM(action_other, "action_other"),
    AM_NUM(action_generic, "action_generic"),
    AM_NUM(brenic_level_action_1st[0], "action BRENIC aggressive level 1"),
    AM_NUM(brenic_level_action_1st[1], "action BRENIC aggressive level 2"),
    AM_NUM(brenic_level_action_1st[2], "action BRENIC aggressive level 3"),
    AM_NUM(brenic_level_action_1st[3], "action BRENIC aggressive level 4"),
    AM_NUM(overwrite_cdf_act, "overwrite_cdf_act"),
    AM_NUM(overwrite_udf_act, "overwrite_udf_act"),
    AM_NUM(brenic_rule_exclusion_enabled, "BRENIC rule exclusion enabled"),
    AM_TEXT(brenic_rule_exclusion, "BRENIC rule exclusion"),
    AM_NUM(scan_mode, "scan_mode"),
    AM_NUM(cpu_usage_level, "cpu_usage_level"),
    AM_NUM(cpu_limit, "cpu_limit"),
    AM_NUM(cfg_scanole, "config->cfg_scanole"),
    AM_NUM(cfg_scanole_exploit, "cfg_scanole_exploit"),
    AM_TEXT(bm_path_exclusion, "BM path exclusion"),
    KESP_REC_LINE(KESP_REC_ADDRESS, "[AmConfig] <--dump_am_config", KESP_REC_F_EOL),
    TEXT(Am, option_text_1),
    TEXT(Am, option_text_2),
    TEXT(Am, option_text_3),
};
// kAm serves the free and the dump of a single configuration. kVm uses it for each element of a
// VM's list.
const kesp_record_table kAm = KESP_RECORD_TABLE(Am, kAmConfigSrc, kAmFields, nullptr, nullptr);

#undef AM_LINE
#undef AM_NUM
#undef AM_TEXT
#undef AM_PATH
#undef AM_BIT

// am_configs is a list of n_am_config pointers, and each non-null element is handled through kAm.
const kesp_record_field kVmFields[] = {
    KESP_REC_LIST(Vm, am_configs, n_am_config, KESP_REC_RECORD_LIST, nullptr, 0, &kAm),
    EMBED(Vm, sensor, &kSensor),
    TEXT(Vm, folder_kernel_exclusion),
    TEXT(Vm, file_kernel_exclusion),
    TEXT(Vm, process_kernel_exclusion),
    TEXT(Vm, folder_kernel_exclusion_all),
    TEXT(Vm, file_kernel_exclusion_all),
    TEXT(Vm, process_kernel_exclusion_all),
};
// kVm covers the list of scan configurations, the embedded sensor record and six kernel exclusion
// texts.
const kesp_record_table kVm = KESP_RECORD_TABLE(Vm, kAmConfigSrc, kVmFields, nullptr, nullptr);

// tail_text is an array of KESP_BM_REPORT_TAIL_TEXTS texts, walked as one entry after the five
// single texts.
const kesp_record_field kBmReportFields[] = {
    TEXT(BmReport, text_1),
    TEXT(BmReport, text_2),
    TEXT(BmReport, text_3),
    TEXT(BmReport, text_4),
    TEXT(BmReport, text_5),
    KESP_REC_FIELD(BmReport, tail_text, KESP_REC_TEXT_ARRAY, nullptr, 0, KESP_BM_REPORT_TAIL_TEXTS),
};
// kBmReport is the table kesp_event_bm_report_free walks.
const kesp_record_table kBmReport =
    KESP_RECORD_TABLE(BmReport, kAmConfigSrc, kBmReportFields, nullptr, nullptr);

#undef TEXT
#undef EMBED

} // namespace

// Uses the table's clear rather than free, since proxy records sit embedded inside the global
// configuration.
void kesp_event_free_proxy_config(kesp_proxy_config *p) { kesp_record_clear(&kProxy, p); }

// Returns a zeroed global configuration. With n <= 0 the server list stays null and the count
// stays 0. On any allocation failure nothing is left allocated and null is returned.
kesp_global_config *kesp_event_new_global_config(int n)
{
    kesp_global_config *g = static_cast<kesp_global_config *>(calloc(1, sizeof(*g)));
    if (g == nullptr)
        return nullptr;
    // Example: n = 3 allocates 4 zeroed slots and sets n_quilm_server to 3.
    if (n > 0) {
        /* one more slot stays null, so the array also reads as a null-ended vector */
        g->quilm_servers = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        if (g->quilm_servers == nullptr) {
            // The record is still empty here, so a plain free releases everything allocated so
            // far.
            free(g);
            return nullptr;
        }
        g->n_quilm_server = n;
    }
    return g;
}

void kesp_event_free_global_config(void *record) { kesp_record_free(&kGlobal, record); }

// Unlike the global list, am_configs gets exactly n slots with no spare null slot. Callers must go
// by n_am_config.
kesp_vm_config *kesp_event_new_vm_config(const char *vm_id, int n)
{
    kesp_vm_config *v = static_cast<kesp_vm_config *>(calloc(1, sizeof(*v)));
    if (v == nullptr)
        return nullptr;
    if (n > 0) {
        v->am_configs = static_cast<kesp_am_config **>(calloc(static_cast<size_t>(n), sizeof(kesp_am_config *)));
        if (v->am_configs == nullptr) {
            free(v);
            return nullptr;
        }
        v->n_am_config = n;
    }
    // Every scan index starts unassigned. Each byte of the realtime index array is set to 0xff.
    v->am_assignment.manual_scan_index = KESP_AM_INDEX_NONE;
    v->am_assignment.schedule_scan_index = KESP_AM_INDEX_NONE;
    memset(v->am_assignment.realtime_scan_index, 0xff, sizeof(v->am_assignment.realtime_scan_index));
    // vm_id is handed to kesp_vm_id_copy only after every allocation has succeeded, so the failure
    // paths never touch it.
    kesp_vm_id_copy(v->vm_id, vm_id);
    return v;
}

// Clears the sensor's owned texts but does not release the record, because it is embedded in the
// VM configuration. The same pointer is returned.
kesp_sensor_config *kesp_event_free_sensor_config(kesp_sensor_config *s)
{
    kesp_record_clear(&kSensor, s);
    return s;
}

void kesp_event_free_vm_config(void *record) { kesp_record_free(&kVm, record); }

// calloc zeroes every byte, padding included. This zero padding lets the equality test compare
// whole byte blocks of two fresh records and their copies.
kesp_am_config *kesp_event_new_am_config(void)
{
    kesp_am_config *c = static_cast<kesp_am_config *>(calloc(1, sizeof(*c)));
    if (c == nullptr)
        return nullptr;
    c->flags = kDefaultFlags;
    c->scanlayer_decompress = kDefaultScanlayerDecompress;
    c->scanlayer_msg = kDefaultScanlayerMsg;
    c->scanlayer_ole = kDefaultScanlayerOle;
    c->scanlayer_rtf = kDefaultScanlayerRtf;
    c->extract_file_count = kDefaultExtractFileCount;
    c->extract_file_ratio = kDefaultExtractFileRatio;
    c->extract_file_size = kDefaultExtractFileSize;
    c->cfg_spyware = kDefaultSpyware;
    c->cfg_greyarea = kDefaultGreyarea;
    c->cfg_product_id = kDefaultProductId;
    c->cfg_PETrapSensitivity = kDefaultPETrapSensitivity;
    c->cfg_ScriptPatternOption = kDefaultScriptPatternOption;
    c->cfg_MailTrap = kDefaultMailTrap;
    c->cfg_aggressive = kDefaultAggressive;
    // All four path fields, path_extract included, start out pointing at the shared default arrays
    // and not at owned copies.
    c->path_hospital = kesp_am_default_path_hospital;
    c->path_tmp = kesp_am_default_path_tmp;
    c->path_extract = kesp_am_default_path_extract;
    c->path_log = kesp_am_default_path_log;
    c->heuristic_level = kDefaultHeuristicLevel;
    c->memory_decompress_size = kDefaultMemoryDecompressSize;
    c->verbose_level = kDefaultVerboseLevel;
    c->active_action_enable = kDefaultActiveActionEnable;
    c->action_1st = kDefaultAction1st;
    c->action_2nd = kDefaultAction2nd;
    c->action_other = kDefaultActionOther;
    c->action_generic = kDefaultActionGeneric;
    // memset writes each byte, so every element of both type action arrays holds
    // kDefaultTypeAction only because these elements are single bytes wide.
    memset(c->type_action_1st, kDefaultTypeAction, sizeof(c->type_action_1st));
    memset(c->type_action_2nd, kDefaultTypeAction, sizeof(c->type_action_2nd));
    c->cfg_scanole = kDefaultScanole;
    c->cfg_scanole_exploit = kDefaultScanoleExploit;
    c->engine_switch = kDefaultEngineSwitch;
    c->cpu_usage_level = kDefaultCpuUsageLevel;
    c->engine_value = kDefaultEngineValue;
    c->scan_mode = kDefaultScanMode;
    c->cfg_brenic_aggressive_level = kDefaultBrenicAggressiveLevel;
    memset(c->brenic_level_action_1st, kDefaultBrenicLevelAction, sizeof(c->brenic_level_action_1st));
    memset(c->brenic_level_action_2nd, kDefaultBrenicLevelAction, sizeof(c->brenic_level_action_2nd));
    c->overwrite_cdf_act = kDefaultOverwriteAct;
    c->overwrite_udf_act = kDefaultOverwriteAct;
    return c;
}

void kesp_event_free_am_config(void *record) { kesp_record_free(&kAm, record); }

// Returns a new configuration that owns its own copy of every KESP_REC_TEXT string. Null source or
// failure gives null.
kesp_am_config *kesp_am_config_copy(const kesp_am_config *old_config)
{
    if (old_config == nullptr) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "kesp_am_config_t_copy(): pold_config is NULL.");
        return nullptr;
    }
    kesp_am_config *c = static_cast<kesp_am_config *>(calloc(1, sizeof(*c)));
    if (c == nullptr) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "kesp_am_config_t_copy(): calloc() failed.");
        return nullptr;
    }
    // The byte copy carries over numbers, padding and reference pointers such as the paths. The
    // next loop then replaces the owned texts.
    memcpy(c, old_config, sizeof(*c));
    /* Own copies of every owned text (the table's KESP_REC_TEXT entries); the copy's
     * fields are cleared first so that a failure half-way frees only what the copy
     * itself owns. */
    for (const kesp_record_field &f : kAmFields)
        if (f.kind == KESP_REC_TEXT)
            *text_at(c, f.offset) = nullptr;
    // Only non-null source texts are duplicated; the rest stay null. Example: a source with only
    // scan_dir_list set yields one strdup.
    for (const kesp_record_field &f : kAmFields) {
        const char *source = f.kind == KESP_REC_TEXT ? text_at(old_config, f.offset) : nullptr;
        if (source == nullptr)
            continue;
        char **field = text_at(c, f.offset);
        *field = strdup(source);
        if (*field == nullptr) {
            KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "kesp_am_config_t_copy(): calloc() failed.");
            // Texts not yet reached are still null from the clearing loop, so this free releases
            // only strings that the copy itself duplicated.
            kesp_event_free_am_config(c);
            return nullptr;
        }
    }
    // A source with a null path ends up pointing at the default array. path_extract gets no such
    // default.
    if (c->path_hospital == nullptr)
        c->path_hospital = kesp_am_default_path_hospital;
    if (c->path_tmp == nullptr)
        c->path_tmp = kesp_am_default_path_tmp;
    if (c->path_log == nullptr)
        c->path_log = kesp_am_default_path_log;
    return c;
}

// Returns 1 when equal. Returns 0 when they differ or either pointer is null.
int kesp_am_config_t_equal(const kesp_am_config *a, const kesp_am_config *b)
{
    if (a == nullptr) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "[AmConfig] kesp_am_config_t_equal(): a is NULL.");
        return 0;
    }
    if (b == nullptr) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "[AmConfig] kesp_am_config_t_equal(): b is NULL.");
        return 0;
    }
    // The cheapest fields are compared first, so a changed id returns before any string is
    // compared.
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return 0;
    // Offsets of the owned texts compared by content. The order only decides which mismatch is
    // found first.
    static const size_t text_order[] = {
        offsetof(kesp_am_config, exception_dir_list),
        offsetof(kesp_am_config, scan_dir_list),
        offsetof(kesp_am_config, exception_file_list),
        offsetof(kesp_am_config, exception_proc_list),
        offsetof(kesp_am_config, extlist_ArchProcess),
        offsetof(kesp_am_config, extlist_ArchProcessExclude),
        offsetof(kesp_am_config, extlist_ArchProcessBlock),
        offsetof(kesp_am_config, extlist_Process),
        offsetof(kesp_am_config, extlist_ProcessBlock),
        offsetof(kesp_am_config, extlist_ProcessExclude),
        offsetof(kesp_am_config, option_text_1),
        offsetof(kesp_am_config, option_text_2),
        offsetof(kesp_am_config, option_text_3),
        offsetof(kesp_am_config, mime_typelist_Process),
        offsetof(kesp_am_config, mime_typelist_ProcessBlock),
        offsetof(kesp_am_config, mime_typelist_ProcessExclude),
        offsetof(kesp_am_config, brenic_rule_exclusion),
    };
    for (size_t offset : text_order) {
        if (!text_equal(text_at(a, offset), text_at(b, offset)))
            return 0;
    }
    // These fields are compared one by one, outside the byte blocks below.
    if (a->cfg_brenic_aggressive_level != b->cfg_brenic_aggressive_level ||
        a->brenic_rule_exclusion_enabled != b->brenic_rule_exclusion_enabled ||
        a->soDetectionEnabled != b->soDetectionEnabled ||
        a->soSubmissionEnabled != b->soSubmissionEnabled)
        return 0;
    // One memcmp covers the level actions through overwrite_udf_act, a span fixed by the first
    // static_assert.
    if (memcmp(a->brenic_level_action_1st, b->brenic_level_action_1st, kLevelActionBytes) != 0)
        return 0;
    // hash_bits is compared on its own, outside the byte blocks.
    if (a->hash_bits != b->hash_bits)
        return 0;
    if (!text_equal(a->bm_path_exclusion, b->bm_path_exclusion))
        return 0;
    // The 156-byte block from flags through scan_mode. Pointers inside it, such as the paths, are
    // compared by address, not by text.
    if (memcmp(&a->flags, &b->flags, kPlainBlockSize) != 0) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_INFO, "kesp_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    // The last check, exception_proc_wildcard_enabled, decides the result once all earlier checks
    // have passed.
    return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled ? 1 : 0;
}

// Stops the build if the struct layout changes so that the level action span no longer measures 10
// bytes. The +1 counts overwrite_udf_act as one byte.
static_assert(offsetof(kesp_am_config, overwrite_udf_act) + 1 -
                      offsetof(kesp_am_config, brenic_level_action_1st) ==
                  kLevelActionBytes,
              "level and overwrite actions are one block");
// Example: offsetof(scan_mode) + 4 - offsetof(flags) must equal 156, otherwise the memcmp above
// would cover the wrong bytes.
static_assert(offsetof(kesp_am_config, scan_mode) + sizeof(int32_t) -
                      offsetof(kesp_am_config, flags) ==
                  kPlainBlockSize,
              "plain values are one block");

// Prints through kAm's labelled entries. Always returns 0.
int dump_am_config(const kesp_am_config *c)
{
    kesp_record_dump(&kAm, c);
    return 0;
}

// Returns a zeroed report, or null when calloc fails. Its texts are freed through kBmReport.
kesp_bm_report_event_t *kesp_event_bm_report_new(void)
{
    return static_cast<kesp_bm_report_event_t *>(calloc(1, sizeof(kesp_bm_report_event_t)));
}

void kesp_event_bm_report_free(void *record) { kesp_record_free(&kBmReport, record); }

// Returns 0 for null and 1 otherwise. Every scalar is zeroed and the text container is emptied.
int kesp_bm_config_init(kesp_bmengine_config *c)
{
    if (c == nullptr)
        return 0;
    c->flag_1 = 0;
    c->flag_2 = 0;
    c->flag_3 = 0;
    c->value_1 = 0;
    c->value_2 = 0;
    c->texts.clear();
    return 1;
}

// Returns 0 if either pointer is null. The scalars are copied field by field.
int kesp_bm_config_copy(const kesp_bmengine_config *src, kesp_bmengine_config *dst)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    dst->flag_1 = src->flag_1;
    dst->flag_2 = src->flag_2;
    dst->flag_3 = src->flag_3;
    dst->value_1 = src->value_1;
    dst->value_2 = src->value_2;
    // The container assignment is skipped when src and dst are the same record.
    if (src != dst)
        dst->texts = src->texts;
    return 1;
}
