/* Configuration payloads: allocators with defaults, deep frees, the deep copy, the
 * equality test and the debug dump of the anti-malware scan configuration.
 *
 * The equality test compares the plain values from flags to scan_mode as one byte
 * block, engine folder pointers and padding included: new records are zero-filled
 * and copies are byte copies, so padding never differs between equal records, and
 * two configurations compare equal only when they share the same folder texts. */
#include "kespcommon/kesp_config_payload.h"

#include <stdlib.h>
#include <string.h>

#include "payload/kesp_payload_log.h"

const char kesp_am_default_path_hospital[] = KESP_AM_DEFAULT_PATH_HOSPITAL;
const char kesp_am_default_path_tmp[] = KESP_AM_DEFAULT_PATH_TMP;
const char kesp_am_default_path_extract[] = KESP_AM_DEFAULT_PATH_EXTRACT;
const char kesp_am_default_path_log[] = KESP_AM_DEFAULT_PATH_LOG;

namespace {

const char kAmConfigSrc[] = "kesp_am_config";

/* Defaults of a new anti-malware configuration. */
constexpr uint32_t kDefaultFlags = 0x6215b;
constexpr int32_t kDefaultScanlayerDecompress = 20;
constexpr int32_t kDefaultScanlayerMsg = 5;
constexpr int32_t kDefaultScanlayerOle = 20;
constexpr int32_t kDefaultScanlayerRtf = 5;
constexpr int32_t kDefaultExtractFileCount = 10;
constexpr int32_t kDefaultExtractFileRatio = 0;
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

/* Every owned text field of kesp_am_config, in the order the free releases them. */
const size_t kOwnedTexts[] = {
    offsetof(kesp_am_config, extlist_ArchProcessExclude),
    offsetof(kesp_am_config, extlist_ArchProcessBlock),
    offsetof(kesp_am_config, extlist_ArchProcess),
    offsetof(kesp_am_config, extlist_ProcessExclude),
    offsetof(kesp_am_config, extlist_ProcessBlock),
    offsetof(kesp_am_config, extlist_Process),
    offsetof(kesp_am_config, scan_dir_list),
    offsetof(kesp_am_config, exception_file_list),
    offsetof(kesp_am_config, exception_dir_list),
    offsetof(kesp_am_config, exception_proc_list),
    offsetof(kesp_am_config, option_text_1),
    offsetof(kesp_am_config, option_text_2),
    offsetof(kesp_am_config, option_text_3),
    offsetof(kesp_am_config, mime_typelist_ProcessExclude),
    offsetof(kesp_am_config, mime_typelist_ProcessBlock),
    offsetof(kesp_am_config, mime_typelist_Process),
    offsetof(kesp_am_config, brenic_rule_exclusion),
    offsetof(kesp_am_config, bm_path_exclusion),
};

char **text_at(kesp_am_config *c, size_t offset)
{
    return reinterpret_cast<char **>(reinterpret_cast<char *>(c) + offset);
}

const char *text_at(const kesp_am_config *c, size_t offset)
{
    return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(c) + offset);
}

void free_text(char **field)
{
    free(*field);
    *field = nullptr;
}

/* Equal when both are null or both hold the same characters. */
bool text_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

} // namespace

void kesp_event_free_proxy_config(kesp_proxy_config *p)
{
    if (p == nullptr)
        return;
    free_text(&p->addr);
    free_text(&p->user);
    free_text(&p->pass);
}

kesp_global_config *kesp_event_new_global_config(int n)
{
    kesp_global_config *g = static_cast<kesp_global_config *>(calloc(1, sizeof(*g)));
    if (g == nullptr)
        return nullptr;
    if (n > 0) {
        /* one more slot stays null, so the array also reads as a null-ended vector */
        g->quilm_servers = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        if (g->quilm_servers == nullptr) {
            free(g);
            return nullptr;
        }
        g->n_quilm_server = n;
    }
    return g;
}

void kesp_event_free_global_config(void *record)
{
    kesp_global_config *g = static_cast<kesp_global_config *>(record);
    if (g == nullptr)
        return;
    if (g->quilm_servers != nullptr) {
        for (int32_t i = 0; i < g->n_quilm_server; ++i)
            free(g->quilm_servers[i]);
        free(g->quilm_servers);
    }
    char **texts[] = {
        &g->quilm_global_server, &g->proxy_addr,     &g->proxy_auth_user, &g->proxy_auth_pass,
        &g->manager_guid,        &g->user_agent_id,  &g->host_guid,       &g->option_text_1,
        &g->tenant_id,           &g->option_text_2,  &g->clp_id,          &g->varnis_server,
        &g->option_text_3,       &g->agent_version,  &g->option_text_5,   &g->option_text_6,
        &g->option_text_7,       &g->option_text_8,  &g->option_text_9,   &g->option_text_10,
        &g->option_text_11,      &g->option_text_12, &g->option_text_13,  &g->option_text_14,
        &g->cpu_usage_label,
    };
    for (char **field : texts)
        free_text(field);
    kesp_event_free_proxy_config(&g->varnis_proxy);
    kesp_event_free_proxy_config(&g->zvm_proxy);
    free(g);
}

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
    v->am_assignment.manual_scan_index = KESP_AM_INDEX_NONE;
    v->am_assignment.schedule_scan_index = KESP_AM_INDEX_NONE;
    memset(v->am_assignment.realtime_scan_index, 0xff, sizeof(v->am_assignment.realtime_scan_index));
    kesp_vm_id_copy(v->vm_id, vm_id);
    return v;
}

kesp_sensor_config *kesp_event_free_sensor_config(kesp_sensor_config *s)
{
    if (s != nullptr)
        free_text(&s->sensor_text);
    return s;
}

void kesp_event_free_vm_config(void *record)
{
    kesp_vm_config *v = static_cast<kesp_vm_config *>(record);
    if (v == nullptr)
        return;
    if (v->am_configs != nullptr) {
        for (int32_t i = 0; i < v->n_am_config; ++i)
            kesp_event_free_am_config(v->am_configs[i]);
        free(v->am_configs);
    }
    kesp_event_free_sensor_config(&v->sensor);
    char **texts[] = {&v->folder_kernel_exclusion,     &v->file_kernel_exclusion,
                      &v->process_kernel_exclusion,    &v->folder_kernel_exclusion_all,
                      &v->file_kernel_exclusion_all,   &v->process_kernel_exclusion_all};
    for (char **field : texts)
        free_text(field);
    free(v);
}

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

void kesp_event_free_am_config(void *record)
{
    kesp_am_config *c = static_cast<kesp_am_config *>(record);
    if (c == nullptr)
        return;
    for (size_t offset : kOwnedTexts)
        free_text(text_at(c, offset));
    free(c);
}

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
    memcpy(c, old_config, sizeof(*c));
    /* Own copies of every owned text; the copy's fields are cleared first so that a
     * failure half-way frees only what the copy itself owns. */
    for (size_t offset : kOwnedTexts)
        *text_at(c, offset) = nullptr;
    for (size_t offset : kOwnedTexts) {
        const char *source = text_at(old_config, offset);
        if (source == nullptr)
            continue;
        char **field = text_at(c, offset);
        *field = strdup(source);
        if (*field == nullptr) {
            KESP_LOG_AS(kAmConfigSrc, KESP_LOG_ERR, "kesp_am_config_t_copy(): calloc() failed.");
            kesp_event_free_am_config(c);
            return nullptr;
        }
    }
    if (c->path_hospital == nullptr)
        c->path_hospital = kesp_am_default_path_hospital;
    if (c->path_tmp == nullptr)
        c->path_tmp = kesp_am_default_path_tmp;
    if (c->path_log == nullptr)
        c->path_log = kesp_am_default_path_log;
    return c;
}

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
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return 0;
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
    if (a->cfg_brenic_aggressive_level != b->cfg_brenic_aggressive_level ||
        a->brenic_rule_exclusion_enabled != b->brenic_rule_exclusion_enabled ||
        a->soDetectionEnabled != b->soDetectionEnabled ||
        a->soSubmissionEnabled != b->soSubmissionEnabled)
        return 0;
    if (memcmp(a->brenic_level_action_1st, b->brenic_level_action_1st, kLevelActionBytes) != 0)
        return 0;
    if (a->hash_bits != b->hash_bits)
        return 0;
    if (!text_equal(a->bm_path_exclusion, b->bm_path_exclusion))
        return 0;
    if (memcmp(&a->flags, &b->flags, kPlainBlockSize) != 0) {
        KESP_LOG_AS(kAmConfigSrc, KESP_LOG_INFO, "kesp_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled ? 1 : 0;
}

static_assert(offsetof(kesp_am_config, overwrite_udf_act) + 1 -
                      offsetof(kesp_am_config, brenic_level_action_1st) ==
                  kLevelActionBytes,
              "level and overwrite actions are one block");
static_assert(offsetof(kesp_am_config, scan_mode) + sizeof(int32_t) -
                      offsetof(kesp_am_config, flags) ==
                  kPlainBlockSize,
              "plain values are one block");

#define AM_NUM(name, value) \
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s %d", "==" name " =", (int)(value))
#define AM_TEXT(name, value)                                                   \
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s %s", "==" name " =", \
                kesp_text_or_null(value))
#define AM_BIT(name, value)                                                    \
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s  %d", "==" name " =", \
                ((c->flags & (value)) != 0) ? 1 : 0)

int dump_am_config(const kesp_am_config *c)
{
    if (!KESP_LOG_ENABLED(KESP_LOG_DEBUG) || c == nullptr)
        return 0;
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s(%p)", "-->dump_am_config",
                static_cast<const void *>(c));
    AM_NUM("config_id", c->config_id);
    AM_NUM("list_allow_blank_item", c->list_allow_blank_item);
    AM_TEXT("scan_dir_list", c->scan_dir_list);
    AM_TEXT("extlist_ArchProcessExclude", c->extlist_ArchProcessExclude);
    AM_TEXT("extlist_ArchProcessBlock", c->extlist_ArchProcessBlock);
    AM_TEXT("extlist_ArchProcess", c->extlist_ArchProcess);
    AM_TEXT("extlist_ProcessExclude", c->extlist_ProcessExclude);
    AM_TEXT("extlist_ProcessBlock", c->extlist_ProcessBlock);
    AM_TEXT("extlist_Process", c->extlist_Process);
    AM_TEXT("mime_typelist_ProcessExclude", c->mime_typelist_ProcessExclude);
    AM_TEXT("mime_typelist_ProcessBlock", c->mime_typelist_ProcessBlock);
    AM_TEXT("mime_typelist_Process", c->mime_typelist_Process);
    AM_TEXT("exception_file_list", c->exception_file_list);
    AM_TEXT("exception_dir_list", c->exception_dir_list);
    AM_TEXT("exception_proc_list", c->exception_proc_list);
    AM_NUM("exception_proc_wildcard_enabled", c->exception_proc_wildcard_enabled);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s  %08X", "==flags =", c->flags);
    AM_BIT("SFLAG_ACTIVE_SCAN", SFLAG_ACTIVE_SCAN);
    AM_BIT("SFLAG_PROCESS_ALL_FILE", SFLAG_PROCESS_ALL_FILE);
    AM_BIT("SFLAG_EXTRACT_ARCHIVE", SFLAG_EXTRACT_ARCHIVE);
    AM_BIT("SFLAG_EXPAND_LITE", SFLAG_EXPAND_LITE);
    AM_NUM("scanlayer_decompress", c->scanlayer_decompress);
    AM_NUM("scanlayer_msg", c->scanlayer_msg);
    AM_NUM("scanlayer_ole", c->scanlayer_ole);
    AM_NUM("scanlayer_rtf", c->scanlayer_rtf);
    AM_NUM("extract_file_count", c->extract_file_count);
    AM_NUM("extract_file_ratio", c->extract_file_ratio);
    AM_NUM("extract_file_size", c->extract_file_size);
    AM_NUM("cfg_spyware", c->cfg_spyware);
    AM_NUM("cfg_greyarea", c->cfg_greyarea);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s %08X", "==cfg_product_id =",
                c->cfg_product_id);
    AM_NUM("cfg_PETrapSensitivity", c->cfg_PETrapSensitivity);
    AM_NUM("cfg_ScriptPatternOption", c->cfg_ScriptPatternOption);
    AM_NUM("cfg_MailTrap", c->cfg_MailTrap);
    AM_NUM("cfg_aggressive", c->cfg_aggressive);
    AM_NUM("cfg_brenic_aggressive_level", c->cfg_brenic_aggressive_level);
    AM_NUM("soDetectionEnabled", c->soDetectionEnabled);
    AM_NUM("soSubmissionEnabled", c->soSubmissionEnabled);
    AM_TEXT("path_hospital", c->path_hospital);
    AM_TEXT("path_tmp", c->path_tmp);
    AM_TEXT("path_log", c->path_log);
    AM_NUM("heuristic_level", c->heuristic_level);
    AM_NUM("memory_decompress_size", c->memory_decompress_size);
    AM_NUM("verbose_level", c->verbose_level);
    AM_NUM("active_action_enable", c->active_action_enable);
    AM_NUM("action_1st", c->action_1st);
    AM_NUM("action_2nd", c->action_2nd);
    AM_NUM("action_other", c->action_other);
    AM_NUM("action_generic", c->action_generic);
    AM_NUM("action BRENIC aggressive level 1", c->brenic_level_action_1st[0]);
    AM_NUM("action BRENIC aggressive level 2", c->brenic_level_action_1st[1]);
    AM_NUM("action BRENIC aggressive level 3", c->brenic_level_action_1st[2]);
    AM_NUM("action BRENIC aggressive level 4", c->brenic_level_action_1st[3]);
    AM_NUM("overwrite_cdf_act", c->overwrite_cdf_act);
    AM_NUM("overwrite_udf_act", c->overwrite_udf_act);
    AM_NUM("BRENIC rule exclusion enabled", c->brenic_rule_exclusion_enabled);
    AM_TEXT("BRENIC rule exclusion", c->brenic_rule_exclusion);
    AM_NUM("scan_mode", c->scan_mode);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] ==cpu_usage_level = %d", c->cpu_usage_level);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] ==cpu_limit = %d", c->cpu_limit);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] ==config->cfg_scanole = %d", c->cfg_scanole);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] ==cfg_scanole_exploit = %d",
                c->cfg_scanole_exploit);
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] ==BM path exclusion = %s",
                kesp_text_or_null(c->bm_path_exclusion));
    KESP_LOG_AS(kAmConfigSrc, KESP_LOG_DEBUG, "[AmConfig] %s(%p)", "<--dump_am_config",
                static_cast<const void *>(c));
    return 0;
}

kesp_bm_report_event_t *kesp_event_bm_report_new(void)
{
    return static_cast<kesp_bm_report_event_t *>(calloc(1, sizeof(kesp_bm_report_event_t)));
}

void kesp_event_bm_report_free(void *record)
{
    kesp_bm_report_event_t *r = static_cast<kesp_bm_report_event_t *>(record);
    if (r == nullptr)
        return;
    free(r->text_1);
    free(r->text_2);
    free(r->text_3);
    free(r->text_4);
    free(r->text_5);
    for (char *text : r->tail_text)
        free(text);
    free(r);
}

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

int kesp_bm_config_copy(const kesp_bmengine_config *src, kesp_bmengine_config *dst)
{
    if (src == nullptr || dst == nullptr)
        return 0;
    dst->flag_1 = src->flag_1;
    dst->flag_2 = src->flag_2;
    dst->flag_3 = src->flag_3;
    dst->value_1 = src->value_1;
    dst->value_2 = src->value_2;
    if (src != dst)
        dst->texts = src->texts;
    return 1;
}
