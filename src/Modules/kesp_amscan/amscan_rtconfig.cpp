/* Building, releasing and logging the real-time configuration of a VM. */
#include "amscan_rtconfig.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kespcommon/kesp_log.h"

/* The daemon's log frame with the caller's source label and function name. */
#define RTCONFIG_LOG(src, func, fmt, ...)                                                          \
    do {                                                                                           \
        if (KESP_LOG_ENABLED(KESP_LOG_DEBUG))                                                      \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", KESP_LOG_DEBUG,    \
                  ##__VA_ARGS__, (src), __LINE__, (func));                                         \
    } while (0)

namespace {

/* Splits text into the filter's list; a present text without items fails. */
bool SplitInto(const char *text, int32_t *count, char ***list)
{
    *count = 0;
    *list = nullptr;
    // An absent list text is no failure: the filter gets no list and a count of 0.
    if (text == nullptr)
        return true;
    *list = rtconfig_copy_string_list(text, count);
    // Null back from the copy means the text held no item, as in "," or "", or memory ran out;
    // either way the caller drops the whole filter.
    return *list != nullptr;
}

void DumpList(const char *src, const char *func, const char *name, char *const *list,
              int32_t count)
{
    // A null list logs nothing and null entries are passed over, so only present items are
    // printed.
    for (int32_t i = 0; list != nullptr && i < count; ++i) {
        if (list[i] != nullptr)
            RTCONFIG_LOG(src, func, "    %s[%d]=%s", name, i, list[i]);
    }
}

}  // namespace

// "a,,b" splits into "a", "" and "b"; empty items are dropped, so the list holds "a" and "b" with
// *count 2.
char **rtconfig_copy_string_list(const char *text, int32_t *count)
{
    if (count != nullptr)
        *count = 0;
    if (text == nullptr)
        return nullptr;
    gchar **parts = g_strsplit(text, ",", -1);
    if (parts == nullptr)
        return nullptr;
    // The first pass only counts the non-empty parts, so the array can be sized before any copy is
    // made.
    int32_t items = 0;
    for (gchar **p = parts; *p != nullptr; ++p) {
        if (**p != '\0')
            items++;
    }
    char **list = nullptr;
    // No item, as with ",,", leaves list null, so the function returns none with *count still 0.
    if (items > 0)
        list = static_cast<char **>(calloc(static_cast<size_t>(items), sizeof(char *)));
    int32_t n = 0;
    if (list != nullptr) {
        for (gchar **p = parts; *p != nullptr; ++p) {
            if (**p == '\0')
                continue;
            list[n] = strdup(*p);
            // A failed copy frees the n copies already made and gives none; *count stays 0 because
            // it is written only on success.
            if (list[n] == nullptr) {
                rtconfig_free_string_list(list, n);
                list = nullptr;
                break;
            }
            n++;
        }
    }
    // The split parts are freed on every path past the split; the list owns separate copies.
    g_strfreev(parts);
    if (list != nullptr && count != nullptr)
        *count = n;
    return list;
}

// count must be how many entries were filled; null entries are fine since free ignores them.
void rtconfig_free_string_list(char **list, int32_t count)
{
    if (list == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
}

void rtconfig_free_filter(kesp_rtscan_filter *filter)
{
    if (filter == nullptr)
        return;
    // Each list is freed with its own count; a calloc'd filter has null lists and zero counts, so
    // a half-built one from rtconfig_generate_filter can be freed here too.
    rtconfig_free_string_list(filter->include_exts, filter->nr_include_ext);
    rtconfig_free_string_list(filter->include_dirs, filter->nr_include_dir);
    rtconfig_free_string_list(filter->exclude_exts, filter->nr_exclude_ext);
    rtconfig_free_string_list(filter->exclude_dirs, filter->nr_exclude_dir);
    rtconfig_free_string_list(filter->exclude_procs, filter->nr_exclude_proc);
    free(filter);
}

kesp_rtscan_filter *rtconfig_generate_filter(const kesp_am_config *am)
{
    if (am == nullptr)
        return nullptr;
    kesp_rtscan_filter *filter =
        static_cast<kesp_rtscan_filter *>(calloc(1, sizeof(kesp_rtscan_filter)));
    if (filter == nullptr)
        return nullptr;
    // Splitting stops at the first failure, and the filter, with whatever lists were already set,
    // is released whole.
    if (!SplitInto(am->scan_dir_list, &filter->nr_include_dir, &filter->include_dirs) ||
        !SplitInto(am->exception_dir_list, &filter->nr_exclude_dir, &filter->exclude_dirs) ||
        !SplitInto(am->exception_proc_list, &filter->nr_exclude_proc, &filter->exclude_procs) ||
        !SplitInto(am->extlist_Process, &filter->nr_include_ext, &filter->include_exts) ||
        !SplitInto(am->extlist_ProcessExclude, &filter->nr_exclude_ext, &filter->exclude_exts)) {
        rtconfig_free_filter(filter);
        return nullptr;
    }
    /* engine_switch is the scan-network-directory switch */
    filter->cfg_not_scan_network_directory = am->engine_switch == 0 ? 1 : 0;
    return filter;
}

void rtconfig_free(kesp_rtscan_config *config)
{
    if (config == nullptr)
        return;
    if (config->configs != nullptr) {
        // Slots that were never filled are null from calloc, and rtconfig_free_filter returns on
        // null.
        for (int32_t i = 0; i < config->nr_config; ++i)
            rtconfig_free_filter(config->configs[i]);
        free(config->configs);
    }
    free(config);
}

kesp_rtscan_config *rtconfig_generate_from_vm_config(const kesp_vm_config *vm)
{
    if (vm == nullptr)
        return nullptr;
    kesp_rtscan_config *config =
        static_cast<kesp_rtscan_config *>(calloc(1, sizeof(kesp_rtscan_config)));
    if (config == nullptr)
        return nullptr;
    config->ms_idx = vm->am_assignment.manual_scan_index;
    config->ss_idx = vm->am_assignment.schedule_scan_index;
    for (int i = 0; i < KESP_RTSCAN_HOURS; ++i) {
        config->rts_idx[i] = vm->am_assignment.realtime_scan_index[i];
        // Any non-negative hour entry sets RTCONFIG_FEATURE_REALTIME; a negative entry neither
        // sets it nor shows in the dump.
        if (config->rts_idx[i] >= 0)
            config->rtFeaturesOn |= RTCONFIG_FEATURE_REALTIME;
    }
    /* The 64-bit word that follows the hour table (padded to 8 bytes). */
    uint64_t word = 0;
    // memcpy reads the eight bytes at vm->sensor without an alignment requirement; any nonzero
    // byte sets the SENSOR bit.
    memcpy(&word, &vm->sensor, sizeof(word));
    if (word != 0)
        config->rtFeaturesOn |= RTCONFIG_FEATURE_SENSOR;
    // The id is copied as fixed bytes, not as a string; rtconfig_dump adds the terminator it may
    // lack.
    memcpy(config->vm_id, vm->vm_id, sizeof(config->vm_id));
    // With no AM configuration, configs stays null and nr_config 0; a positive count with no array
    // fails the whole configuration.
    if (vm->n_am_config > 0) {
        if (vm->am_configs == nullptr) {
            rtconfig_free(config);
            return nullptr;
        }
        config->configs = static_cast<kesp_rtscan_filter **>(
            calloc(static_cast<size_t>(vm->n_am_config), sizeof(kesp_rtscan_filter *)));
        if (config->configs == nullptr) {
            rtconfig_free(config);
            return nullptr;
        }
        // nr_config is set before the filters are built, so a failure at any index lets
        // rtconfig_free walk every slot, the unfilled ones being null.
        config->nr_config = vm->n_am_config;
        for (int32_t i = 0; i < vm->n_am_config; ++i) {
            config->configs[i] = rtconfig_generate_filter(vm->am_configs[i]);
            if (config->configs[i] == nullptr) {
                rtconfig_free(config);
                return nullptr;
            }
        }
    }
    return config;
}

void rtconfig_dump(const kesp_rtscan_config *config, const char *func, const char *src)
{
    // Returns before any formatting when debug logging is off; a null configuration logs nothing.
    if (config == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    // vm_id may use all KESP_VM_ID_SIZE bytes with no terminator, so it is printed from a copy one
    // byte longer.
    char uuid[KESP_VM_ID_SIZE + 1];
    memcpy(uuid, config->vm_id, KESP_VM_ID_SIZE);
    uuid[KESP_VM_ID_SIZE] = '\0';
    RTCONFIG_LOG(src, func, ">>> %s() uuid=%s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x",
                 func, uuid, config->nr_config, config->ms_idx, config->ss_idx,
                 config->rtFeaturesOn);
    // One character per hour: '*' where the index is negative, else '0' plus the index, so entries
    // -1, 0, 2 begin the line "*02".
    std::string hours(KESP_RTSCAN_HOURS, '*');
    for (int i = 0; i < KESP_RTSCAN_HOURS; ++i) {
        if (config->rts_idx[i] >= 0)
            hours[static_cast<size_t>(i)] = static_cast<char>('0' + config->rts_idx[i]);
    }
    for (int32_t i = 0; i < config->nr_config; ++i) {
        const kesp_rtscan_filter *f = config->configs != nullptr ? config->configs[i] : nullptr;
        if (f != nullptr) {
            RTCONFIG_LOG(src, func,
                         "  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, "
                         "nr_exclude_ext=%d, nr_exclude_dir=%d, nr_exclude_proc=%d, "
                         "cfg_not_scan_network_directory=%d",
                         i, f->nr_include_ext, f->nr_include_dir, f->nr_exclude_ext,
                         f->nr_exclude_dir, f->nr_exclude_proc,
                         static_cast<int>(f->cfg_not_scan_network_directory));
            DumpList(src, func, "include_exts", f->include_exts, f->nr_include_ext);
            DumpList(src, func, "include_dirs", f->include_dirs, f->nr_include_dir);
            DumpList(src, func, "exclude_exts", f->exclude_exts, f->nr_exclude_ext);
            DumpList(src, func, "exclude_dirs", f->exclude_dirs, f->nr_exclude_dir);
            DumpList(src, func, "exclude_procs", f->exclude_procs, f->nr_exclude_proc);
        }
        // The hours line is logged once per filter index, so with nr_config 0 it does not appear.
        RTCONFIG_LOG(src, func, "  rts_idx: %s", hours.c_str());
    }
    RTCONFIG_LOG(src, func, "<<< %s()", func);
}
