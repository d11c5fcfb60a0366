/* Configuration infos and their manager.
 *
 * A configuration info is what scans use of one anti-malware configuration: an owned
 * copy of it, its comma-separated lists split once into string vectors, the process
 * exclusions given as wildcard patterns, its engine and a reference count. Infos are
 * shared: an equal configuration arriving again gets the info already listed, so equal
 * configurations cost one engine. An info never changes after it is built, so scan
 * threads read it without a lock; only its count changes, by compare-and-swap.
 *
 * The count is the engine's reference plus one per VM slot pointing at the info plus one
 * per scan in progress; the configuration-event handling drops infos held by their engine
 * alone. The manager has no lock of its own: its callers hold sctrl_mutex.
 *
 * List texts: one or two commas separate items, three commas in a row stand for one comma
 * inside an item; items are at most 1023 bytes (a longer one fails the whole list). */
#define SCANCTRL_LOG_SRC "scanctrl_am_config"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_prefix.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Item buffer of a split: items of at most kSplitItemSize - 1 bytes. */
constexpr size_t kSplitItemSize = 1024;
/* Commas in a row that stand for one literal comma. */
constexpr int kSplitLiteralCommas = 3;
/* Room of a vector that am_config_strv_append creates. */
constexpr int32_t kStrvInitialSlots = 16;
/* Piece size of the wildcard file: at most 4095 bytes of a line per piece. */
constexpr int kWildcardPieceSize = 4096;
/* Process exclusions that SAP scanning brings when wildcard exclusions are off. */
const char *const kSapDefaultExclusions[] = {
    "/usr/sap/*/*/exe/disp+work",
    "/usr/sap/*/*/exe/jlaunch",
    "/sapmnt/*/exe/linux*/*/hdbxsengine",
};

/* The module option that decides about wildcard process exclusions: the configuration's
 * own switch decides at this value. */
constexpr int kWildcardOptionDefers = -1;
constexpr int kWildcardOptionOn = 1;

/* Adds delta by compare-and-swap until the swap succeeds; returns the count this change
 * made. The count is not read again: once a release is done the info may be freed by
 * the thread that drops unused infos. */
int32_t ref_add(volatile int32_t *count, int32_t delta)
{
    int32_t seen = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(count, &seen, seen + delta, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    return seen + delta;
}

/* Real time for the info's time stamps, in microseconds. */
gint64 info_time_now() { return static_cast<gint64>(kesp_clock_wall_ns() / 1000u); }

/* Splits text into *vector when the text is present, logging each item with label. */
void split_list(gchar ***vector, const char *text, int allow_blank, const char *label)
{
    if (text == nullptr)
        return;
    gchar **items = am_config_strsplit(text, allow_blank);
    if (items == nullptr) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] am_config_strsplit() failed");
        return;
    }
    for (int i = 0; items[i] != nullptr; i++)
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", label, i, items[i]);
    *vector = items;
}

/* Appends text to the wildcard vector unless it is taken already. */
void add_wildcard(scanctrl_am_config_info_t *info, GHashTable *taken, const char *text)
{
    if (strchr(text, '*') == nullptr || g_hash_table_contains(taken, text))
        return;
    if (am_config_strv_append(&info->exception_proc_list_array_wildcard,
                              &info->exception_proc_list_array_wildcard_count, text) != 1)
        return;
    g_hash_table_add(taken, g_strdup(text));
}

void sap_default_exclusion(scanctrl_am_config_info_t *info)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->sap_default_exclusion()");
    for (const char *pattern : kSapDefaultExclusions)
        am_config_strv_append(&info->exception_proc_list_array_wildcard,
                              &info->exception_proc_list_array_wildcard_count, pattern);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--sap_default_exclusion()");
}

bool wildcard_exclusions_on(const kesp_am_config *config)
{
    if (sctrl_process_wildcard_exclusion_enable == kWildcardOptionDefers)
        return config->exception_proc_wildcard_enabled != 0;
    return sctrl_process_wildcard_exclusion_enable == kWildcardOptionOn;
}

void build_wildcard_list(scanctrl_am_config_info_t *info)
{
    if (wildcard_exclusions_on(info->m_pconfig)) {
        GHashTable *taken = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        am_config_set_proc_exception_wildcard_ini(info, taken);
        am_config_proc_exception_copy(info, taken);
        g_hash_table_destroy(taken);
    } else if (sctrl_sap_enable) {
        sap_default_exclusion(info);
    }
    gchar **list = info->exception_proc_list_array_wildcard;
    for (int i = 0; list != nullptr && list[i] != nullptr; i++)
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", "add exception_proc_list_array_wildcard",
                     i, list[i]);
}

/* The engine manager of the module's current scan object, or none. */
am_eng_info_t *current_engine_manager(const scanctrl_am_config_manager_t *manager)
{
    const sctrl_manager_t *ctx = manager->m_sctrl_manager;
    if (ctx == nullptr || ctx->access_index >= SCTRL_MAX_OBJS)
        return nullptr;
    const sctrl_obj_t *obj = ctx->sctrl_obj[ctx->access_index];
    return obj != nullptr ? obj->eng_info : nullptr;
}

}  // namespace

extern "C" {

gchar **am_config_strsplit(const char *text, int allow_blank)
{
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    char item[kSplitItemSize];
    size_t length = 0;
    int commas = 0;
    std::vector<GQuark> quarks;
    auto take = [&]() {
        if (allow_blank || length > 0) {
            item[length] = '\0';
            GQuark quark = g_quark_from_string(item);
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] glist: (%d) (%d)[%s]",
                         static_cast<int>(quarks.size()), static_cast<int>(quark), item);
            quarks.push_back(quark);
        }
        length = 0;
    };
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        if (c == ',') {
            if (++commas < kSplitLiteralCommas)
                continue;
            commas = 0;
        } else {
            if (commas > 0)
                take();
            commas = 0;
        }
        if (length >= kSplitItemSize - 1)
            return nullptr; /* an item of 1024 bytes or more fails the whole list */
        item[length++] = c;
    }
    bool trailing_empty = commas > 0 && length > 0;
    take();
    if (trailing_empty)
        take();
    if (quarks.empty())
        return nullptr;
    gchar **vector = g_try_new0(gchar *, quarks.size() + 1);
    if (vector == nullptr)
        return nullptr;
    for (size_t i = 0; i < quarks.size(); i++) {
        vector[i] = g_strdup(g_quark_to_string(quarks[i]));
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d) [%s]", "char**: ", static_cast<int>(i),
                     vector[i]);
    }
    return vector;
}

int am_config_strv_append(gchar ***vector, int32_t *count, const char *text)
{
    if (vector == nullptr || count == nullptr || text == nullptr)
        return 0;
    if (*vector == nullptr) {
        gchar **fresh = g_try_new0(gchar *, kStrvInitialSlots);
        if (fresh == nullptr)
            return 0;
        fresh[0] = g_strdup(text);
        *vector = fresh;
        *count = 2;
        return 1;
    }
    int32_t slots = *count + 1;
    gchar **grown = g_try_renew(gchar *, *vector, slots);
    if (grown == nullptr)
        return 0;
    grown[slots - 2] = g_strdup(text);
    grown[slots - 1] = nullptr;
    *vector = grown;
    *count = slots;
    return 1;
}

void am_config_set_proc_exception_wildcard_ini(scanctrl_am_config_info_t *info, GHashTable *taken)
{
    if (info == nullptr || taken == nullptr)
        return;
    std::string path = KESPPrefix::GetInstance()->GetProcExceptWildcardIni();
    if (access(path.c_str(), F_OK) != 0) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "path %s doesn't exist. %s(%d)", path.c_str(), g_strerror(error),
                     error);
        return;
    }
    FILE *file = kesp_file_fopen(path.c_str(), "r");
    if (file == nullptr) {
        int error = errno;
        SCANCTRL_LOG(KESP_LOG_ERR, "path %s not read: %s(%d)", path.c_str(),
                     kesp_file_strerror(error), error);
        return;
    }
    char piece[kWildcardPieceSize];
    while (fgets(piece, sizeof(piece), file) != nullptr) {
        size_t length = strlen(piece);
        while (length > 0 &&
               (piece[length - 1] == ' ' || piece[length - 1] == '\n' || piece[length - 1] == '\r'))
            piece[--length] = '\0';
        add_wildcard(info, taken, piece);
    }
    fclose(file);
}

void am_config_proc_exception_copy(scanctrl_am_config_info_t *info, GHashTable *taken)
{
    if (info == nullptr || taken == nullptr)
        return;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->am_config_proc_exception_copy()");
    for (int i = 0; info->exception_proc_list != nullptr && info->exception_proc_list[i] != nullptr;
         i++)
        add_wildcard(info, taken, info->exception_proc_list[i]);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--am_config_proc_exception_copy()");
}

scanctrl_am_config_info_t *am_config_info_new(kesp_am_config *config)
{
    if (config == nullptr)
        return nullptr;
    auto *info =
        static_cast<scanctrl_am_config_info_t *>(calloc(1, sizeof(scanctrl_am_config_info_t)));
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] pconfig_info_new() failed");
        return nullptr;
    }
    info->m_pconfig = config;
    info->extlist_match_flags = static_cast<uint32_t>(config->engine_value);
    int allow_blank = config->list_allow_blank_item != 0;

    split_list(&info->scan_dir_array, config->scan_dir_list, allow_blank, "add scan_dir_array");
    split_list(&info->exception_dir_list, config->exception_dir_list, allow_blank,
               "add exception_dir_list");
    split_list(&info->exception_file_list, config->exception_file_list, allow_blank,
               "add exception_file_list");
    split_list(&info->exception_proc_list, config->exception_proc_list, allow_blank,
               "add exception_proc_list");
    build_wildcard_list(info);
    split_list(&info->extlist_ProcessExclude, config->extlist_ProcessExclude, allow_blank,
               "add extlist_ProcessExclude");
    split_list(&info->extlist_ProcessBlock, config->extlist_ProcessBlock, allow_blank,
               "add extlist_ProcessBlock");
    split_list(&info->extlist_Process, config->extlist_Process, allow_blank, "add extlist_Process");
    split_list(&info->mime_typelist_ProcessExclude, config->mime_typelist_ProcessExclude,
               allow_blank, "add mime_typelist_ProcessExclude");
    split_list(&info->mime_typelist_ProcessBlock, config->mime_typelist_ProcessBlock, allow_blank,
               "add mime_typelist_ProcessBlock");
    split_list(&info->mime_typelist_Process, config->mime_typelist_Process, allow_blank,
               "add mime_typelist_Process");

    info->type_tag = scanctrl_am_config_info_tag;
    info->m_create_time = info_time_now();
    info->m_update_time = info->m_create_time;
    return info;
}

void am_config_info_delete(scanctrl_am_config_info_t *info)
{
    if (info == nullptr)
        return;
    if (am_config_info_check(info) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "ERROR am_config_info_delete()",
                     static_cast<void *>(info));
        return;
    }
    int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
    if (ref > 0)
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s%d", "pconfig_info_delete() but ref=", ref);
    kesp_event_free_am_config(info->m_pconfig);
    gchar **vectors[] = {
        info->scan_dir_array,
        info->exception_file_list,
        info->exception_dir_list,
        info->exception_proc_list,
        info->exception_proc_list_array_wildcard,
        info->extlist_ProcessExclude,
        info->extlist_ProcessBlock,
        info->extlist_Process,
        info->mime_typelist_ProcessExclude,
        info->mime_typelist_ProcessBlock,
        info->mime_typelist_Process,
    };
    for (gchar **vector : vectors)
        g_strfreev(vector);
    info->type_tag = nullptr;
    free(info);
}

const char *am_config_info_check(const scanctrl_am_config_info_t *info)
{
    return scanctrl_tag_check(info, scanctrl_am_config_info_tag);
}

int32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info)
{
    if (am_config_info_check(info) == nullptr)
        return 0;
    return ref_add(&info->ref, 1);
}

int32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info)
{
    if (am_config_info_check(info) == nullptr)
        return 0;
    return ref_add(&info->ref, -1);
}

int32_t kesp_am_config_get_new_id(scanctrl_am_config_manager_t *manager)
{
    if (scanctrl_am_config_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] SCTRL object has NOT been initialized.");
        return -1;
    }
    __atomic_add_fetch(&manager->m_id_counter, 1, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&manager->m_id_counter, __ATOMIC_SEQ_CST);
}

scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->kesp_am_config_manager_new()");
    auto *manager = static_cast<scanctrl_am_config_manager_t *>(
        calloc(1, sizeof(scanctrl_am_config_manager_t)));
    if (manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] pconfig_manager calloc() failed.");
        return nullptr;
    }
    manager->type_tag = scanctrl_am_config_manager_tag;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--kesp_am_config_manager_new()");
    return manager;
}

void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *manager)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->kesp_am_config_manager_delete()");
    if (scanctrl_am_config_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_am_config_manager_check() failed.");
        return;
    }
    for (GList *node = manager->m_configlist; node != nullptr; node = node->next)
        am_config_info_delete(static_cast<scanctrl_am_config_info_t *>(node->data));
    g_list_free(manager->m_configlist);
    manager->type_tag = nullptr;
    free(manager);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--kesp_am_config_manager_delete()");
}

const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *manager)
{
    return scanctrl_tag_check(manager, scanctrl_am_config_manager_tag);
}

scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *manager,
                                                  const kesp_am_config *config)
{
    if (scanctrl_am_config_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[SCAN] ERROR kesp_am_config_t_add(): pconfig_manager type error.\n");
        return nullptr;
    }
    if (config == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_config_t_add(): pconfig is NULL.");
        return nullptr;
    }
    for (GList *node = manager->m_configlist; node != nullptr; node = node->next) {
        auto *info = static_cast<scanctrl_am_config_info_t *>(node->data);
        if (!kesp_am_config_t_equal(config, info->m_pconfig))
            continue;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s, old_id[%p], new id[%p]", "pconfig is found",
                     static_cast<void *>(info->m_pconfig), static_cast<const void *>(config));
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] config from ZVM:");
        dump_am_config(config);
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] config in ZVVA:");
        dump_am_config(info->m_pconfig);
        SCANCTRL_LOG(KESP_LOG_NOTICE, "scanctrl_am_config_add() old: %d",
                     static_cast<int>(g_list_length(manager->m_configlist)));
        return info;
    }

    kesp_am_config *copy = kesp_am_config_copy(config);
    if (copy == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_config_t_copy() ERROR.");
        return nullptr;
    }
    scanctrl_am_config_info_t *info = am_config_info_new(copy);
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] am_config_info_new() ERROR.");
        kesp_event_free_am_config(copy);
        return nullptr;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p) am_config(%p)", "ADD new am_config_info",
                 static_cast<void *>(info), static_cast<void *>(copy));
    dump_am_config(copy);

    am_eng_info_t *engine_manager = current_engine_manager(manager);
    am_engine_new(engine_manager, info);

    manager->m_configlist = g_list_prepend(manager->m_configlist, info);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s[%p] count=%d", "pconfig_manager->m_configlist",
                 static_cast<void *>(manager->m_configlist),
                 static_cast<int>(g_list_length(manager->m_configlist)));
    GList *engines = engine_manager != nullptr ? engine_manager->m_enginelist : nullptr;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s[%p] count=%d", "m_pengine_manager",
                 static_cast<void *>(engines), static_cast<int>(g_list_length(engines)));
    SCANCTRL_LOG(KESP_LOG_NOTICE, "scanctrl_am_config_add() new: %d",
                 static_cast<int>(g_list_length(manager->m_configlist)));
    return info;
}

}  // extern "C"
