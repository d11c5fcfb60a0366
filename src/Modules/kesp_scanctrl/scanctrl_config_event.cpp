/* Configuration events: the global configuration (cloud-scan client, quarantine limits,
 * engine options, SAP switch, maximum file scan size, replacement of the scan object) and
 * the configuration of one VM (its record with 170 slots in the registry, then the
 * configuration infos that nothing but their engine uses any more dropped with their
 * engines). Also the scan filter of a configuration and the real-time scan configuration
 * of a VM.
 *
 * Both handlers run from the event entry with sctrl_mutex held. */
#define SCANCTRL_LOG_SRC "scanctrl_kesp_module"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kesp_quilm/kesp_quilm.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Most configurations one VM configuration may carry. */
constexpr int32_t kMaxVmConfigs = 1024;

/* The entries of a null-terminated vector copied into *out with their count; false when
 * memory is short (nothing kept). An absent or empty vector gives no list. */
bool CopyList(gchar **vector, int32_t *count, char ***out)
{
    *count = 0;
    *out = nullptr;
    // Counts entries up to the terminating null; an absent vector counts as 0, the same as an
    // empty one.
    int32_t n = 0;
    while (vector != nullptr && vector[n] != nullptr)
        n++;
    // With no entries the result is success with *count 0 and *out null, so the caller cannot tell
    // an empty list from an absent one.
    if (n == 0)
        return true;
    auto **items = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    if (items == nullptr)
        return false;
    for (int32_t i = 0; i < n; i++) {
        items[i] = strdup(vector[i]);
        // On a failed copy, the strings made so far and the array are freed. *out stays null and
        // *count 0, so the caller never sees a half-built list.
        if (items[i] == nullptr) {
            for (int32_t j = 0; j < i; j++)
                free(items[j]);
            free(items);
            return false;
        }
    }
    *out = items;
    *count = n;
    return true;
}

/* Stores infos[index] in *slot with one reference; false (logged) for a bad index. */
bool FillSlot(scanctrl_am_config_info_t **slot, int index, int32_t count,
              const std::vector<scanctrl_am_config_info_t *> &infos, const char *label)
{
    // -1 marks an unused slot. The slot is left as it is and this counts as success.
    if (index == -1)
        return true;
    // Any other value outside 0..count-1 is refused. For example, with count 3, both index 3 and
    // index -2 fail here.
    if (index < 0 || index >= count) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s index[%d] [%d]", label, index, count);
        return false;
    }
    *slot = infos[static_cast<size_t>(index)];
    // Each filled slot holds its own reference. An info assigned to all 168 hours plus the manual
    // and scheduled slots gains 170 references from one record.
    am_config_info_ref_inc(*slot);
    return true;
}

/* Removes the configuration infos that only their engine holds, with those engines, from
 * the current scan object's engine list. */
void DropUnusedInfos(sctrl_manager_t *ctx)
{
    scanctrl_am_config_manager_t *manager = ctx->m_pconfig_manager;
    if (manager == nullptr)
        return;
    am_eng_info_t *engines = nullptr;
    // When access_index is SCTRL_MAX_OBJS or its slot is empty, engines stays null. Every info
    // that has an engine is then kept, because no link can be found.
    if (ctx->access_index < SCTRL_MAX_OBJS && ctx->sctrl_obj[ctx->access_index] != nullptr)
        engines = ctx->sctrl_obj[ctx->access_index]->eng_info;
    GList *node = manager->m_configlist;
    while (node != nullptr) {
        // The next node is saved first because the current node may be unlinked below.
        GList *next = node->next;
        auto *info = static_cast<scanctrl_am_config_info_t *>(node->data);
        // A count above 1 means a VM slot or a scan in progress still holds the info besides its
        // engine.
        int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
        if (ref > 1) {
            node = next;
            continue;
        }
        scanctrl_am_engine_t *engine = info->m_pengine;
        GList *link = engine != nullptr && engines != nullptr
                          ? g_list_find(engines->m_enginelist, engine)
                          : nullptr;
        /* The last reference belongs to an engine elsewhere (a retired scan object): the
         * info stays until that engine goes. */
        if ((engine != nullptr && link == nullptr) || (engine == nullptr && ref > 0)) {
            node = next;
            continue;
        }
        // This is reached with a count of 1 whose engine is in the current list, or with a count
        // of 0 or below and no engine. Only the count-1 case is normal, so any other count is
        // logged as an error before deletion.
        if (ref != 1)
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_am_config_info_t(%p) ref = %d.",
                         static_cast<void *>(info), ref);
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] delete am_config_info [%p]", static_cast<void *>(info));
        // The engine is unlinked from the current manager's list before am_engine_delete frees it.
        // Clearing m_pengine afterwards means the info no longer points at the freed engine when
        // it is deleted.
        if (link != nullptr) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] do remove engine(%d) [%p]",
                         static_cast<int>(g_list_length(engines->m_enginelist)),
                         static_cast<void *>(engine));
            engines->m_enginelist = g_list_delete_link(engines->m_enginelist, link);
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] done remove engine(%d) [%p]",
                         static_cast<int>(g_list_length(engines->m_enginelist)),
                         static_cast<void *>(engine));
            am_engine_delete(engine);
            info->m_pengine = nullptr;
        }
        am_config_info_delete(info);
        // Deleting the current link leaves the saved next pointer valid.
        manager->m_configlist = g_list_delete_link(manager->m_configlist, node);
        node = next;
    }
}

// This is the single failure exit of the VM configuration handler: one common error line and -1.
int VmConfigFailed()
{
    SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR scanctrl_kesp_module_handle_am_assignment_event()");
    return -1;
}

}  // namespace

extern "C" {

int scanctrl_kesp_module_handle_global_config_event(sctrl_manager_t *ctx, kesp_event *event,
                                                    void **, unsigned long *)
{
    auto *config = event != nullptr ? static_cast<kesp_global_config *>(event->payload) : nullptr;
    // A payload_size of 0 is accepted as an unknown size; a non-zero size smaller than the record
    // is refused. Malformed events return 0, so the caller sees no error.
    if (config == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_global_config))) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] NULL == pglobal_config %s", __func__);
        return 0;
    }
    // A configuration sent by the agent is never replaced by one that is not. With ctx at 1 and
    // the event at 0, nothing is applied; an event at 1 always proceeds.
    if (config->conf_from_agent == 0 && ctx->conf_from_agent == 1) {
        SCANCTRL_LOG(KESP_LOG_CRIT,
                     "[SCAN] global conf (%d -> %d) is configured by agent, so skip the configuration",
                     1, 0);
        return 0;
    }
    SCANCTRL_LOG(KESP_LOG_WARNING, "[SCAN] working_objs:%d - global conf (%d -> %d) is configuring...",
                 ctx->working_objs, ctx->conf_from_agent, config->conf_from_agent);
    const int32_t old_quilm = ctx->quilm_enable;
    // The cloud-scan client counts as usable only with both its operations table and its context.
    // Without them, quilm_enable is forced to 0 whatever the configuration says.
    const bool bound = ctx->quilm_ops != nullptr && ctx->quilm_ctx != nullptr;
    if (bound) {
        if (ctx->quilm_ops->set_config != nullptr) {
            int rc = ctx->quilm_ops->set_config(ctx->quilm_ctx, config);
            if (rc != 0) {
                SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s", __func__);
                // A refused client configuration returns before any other setting changes.
                // Quarantine, SAP, the size limit and conf_from_agent then keep their earlier
                // values.
                return rc;
            }
        }
        ctx->quilm_enable = static_cast<int32_t>(config->quilm_enable);
    } else {
        ctx->quilm_enable = 0;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] QUILM is not available. Turn off QUILM");
    }

    // The settings from here on are applied unconditionally once the client step has passed.
    quarantine_set_config(config);
    telvexx_set_config(config);
    sctrl_sap_enable = config->sap_on != 0 ? 1 : 0;
    const int32_t old_size = ctx->max_file_scan_size_mb;
    ctx->max_file_scan_size_mb = static_cast<int32_t>(config->max_file_scan_size_mb);
    sctrl_set_max_file_scan_size(static_cast<int32_t>(config->max_file_scan_size_mb));
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] max file scan size: old[%d] MB -> now[%d] MB", old_size,
                 ctx->max_file_scan_size_mb);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] quilm_enable: old[%d] -> now[%d]", old_quilm,
                 ctx->quilm_enable);

    // This is taken before any restart: whether a current scan object existed when the event came
    // in.
    const bool had_engine =
        ctx->access_index < SCTRL_MAX_OBJS && ctx->sctrl_obj[ctx->access_index] != nullptr;
    int rc = 0;
    // The scan object is rebuilt only when none is alive or the client switch changed. For
    // example, old 0 and new 1 restarts; 1 and 1 with working objects keeps the running engine and
    // leaves rc at 0.
    if (ctx->working_objs == 0 || old_quilm != ctx->quilm_enable)
        rc = scanctrl_restart_sctrl(ctx);
    // Agent precedence is recorded only when no restart was needed or the restart succeeded. A
    // failed restart leaves the earlier precedence in place.
    if (rc == 0)
        ctx->conf_from_agent = config->conf_from_agent;
    /* The VM configurations sent while no engine ran were refused: once an engine starts
     * after a failed start they are sent again, as after the start of this module. */
    if (!had_engine && rc != 0) {
        ctx->engine_start_failed = 1;
    } else if (!had_engine && ctx->engine_start_failed != 0) {
        ctx->engine_start_failed = 0;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] the scan engine started after a failed start");
        scanctrl_loaded();
    }

    // The client is started or stopped even after a failed restart; that restart's rc is still
    // what is returned.
    if (ctx->quilm_enable != 0) {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] Need to check server, start it!");
        if (bound && ctx->quilm_ops->start != nullptr)
            ctx->quilm_ops->start(ctx->quilm_ctx);
    } else {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] Do not need to check server, stop it!");
        if (bound && ctx->quilm_ops->stop != nullptr)
            ctx->quilm_ops->stop(ctx->quilm_ctx);
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] QUILM enable change %d -> %d", old_quilm, ctx->quilm_enable);
    return rc;
}

int scanctrl_kesp_module_handle_am_assignment_event(sctrl_manager_t *ctx, kesp_event *event,
                                                    void **, unsigned long *)
{
    auto *config = event != nullptr ? static_cast<kesp_vm_config *>(event->payload) : nullptr;
    // Unlike the global handler, a malformed VM event is a failure (-1).
    if (config == nullptr ||
        (event->payload_size != 0 && event->payload_size < sizeof(kesp_vm_config))) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] vm configuration without payload");
        return VmConfigFailed();
    }
    /* The id terminated within its field: bytes after a terminator never count. */
    char vm_id[KESP_VM_ID_SIZE];
    kesp_vm_id_copy(vm_id, config->vm_id);
    SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] vm [%s] conf_from_agent:%d.", vm_id, config->conf_from_agent);

    scanctrl_am_vm_manager_t *registry = ctx->m_pvm_manager;
    // A configuration that is not from the agent looks up an existing record, comparing ids
    // case-insensitively within KESP_VM_ID_SIZE bytes. It is skipped only if that record came from
    // the agent; with no record, or a non-agent record, it goes on.
    if (config->conf_from_agent == 0) {
        for (GList *node = registry != nullptr ? registry->m_vmlist : nullptr; node != nullptr;
             node = node->next) {
            auto *vm = static_cast<scanctrl_am_vm_t *>(node->data);
            if (vm == nullptr || g_ascii_strncasecmp(vm->vm_id, vm_id, KESP_VM_ID_SIZE) != 0)
                continue;
            if (vm->conf_from_agent != 0) {
                SCANCTRL_LOG(KESP_LOG_CRIT,
                             "[SCAN] vm [%s] is configured by agent, so skip the configuration", vm_id);
                return 0;
            }
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] vm [%s] is not configured by agent.", vm_id);
            break;
        }
    } else {
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN] vm [%s] is configuring by agent.", vm_id);
    }

    const int32_t count = config->n_am_config;
    // Counts from 0 to 1024 are accepted. A positive count with no array is refused. With a count
    // of 0, every index must be -1, since FillSlot refuses any other value against a count of 0.
    if (count > kMaxVmConfigs || count < 0 || (count > 0 && config->am_configs == nullptr)) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] n_am_config %d", count);
        return VmConfigFailed();
    }
    std::vector<scanctrl_am_config_info_t *> infos(static_cast<size_t>(count), nullptr);
    for (int32_t i = 0; i < count; i++) {
        // scanctrl_am_config_add gives back an equal existing info or a new one, without taking a
        // reference. The references come only from FillSlot.
        infos[static_cast<size_t>(i)] =
            config->am_configs[i] != nullptr
                ? scanctrl_am_config_add(ctx->m_pconfig_manager, config->am_configs[i])
                : nullptr;
        if (infos[static_cast<size_t>(i)] == nullptr) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_config_t_add() ERROR.");
            return VmConfigFailed();
        }
    }

    scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
    if (vm == nullptr)
        return VmConfigFailed();
    // The whole id field is copied, including the terminator written by kesp_vm_id_copy.
    memcpy(vm->vm_id, vm_id, KESP_VM_ID_SIZE);
    vm->conf_from_agent = config->conf_from_agent;
    const kesp_am_assignment &assignment = config->am_assignment;
    // Filling stops at the first bad index. The record built so far is deleted, which releases the
    // slot references already taken.
    bool ok = FillSlot(&vm->ms_config, assignment.manual_scan_index, count, infos,
                       "ERROR manual_scan_index >= pset_am_vm_config->n_am_config ") &&
              FillSlot(&vm->ss_config, assignment.schedule_scan_index, count, infos,
                       "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ");
    for (int hour = 0; ok && hour < SCTRL_VM_RT_SLOTS; hour++)
        ok = FillSlot(&vm->rt_config[hour], assignment.realtime_scan_index[hour], count, infos,
                      "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config");
    if (!ok) {
        scanctrl_am_vm_delete(vm);
        return VmConfigFailed();
    }
    // The registry returns vm itself when the id is new, the updated listed record otherwise, or
    // none. Deleting vm whenever it was not kept covers both the update case and the failure case
    // before the null check.
    scanctrl_am_vm_t *kept = scanctrl_am_vm_add(registry, vm);
    if (kept != vm)
        scanctrl_am_vm_delete(vm);
    if (kept == nullptr)
        return VmConfigFailed();
    // Cleanup runs after the registry has updated. An info whose only remaining reference is its
    // engine in the current list, for example one used only by a replaced record, goes together
    // with that engine.
    DropUnusedInfos(ctx);
    return 0;
}

kesp_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info)
{
    if (info == nullptr || info->m_pconfig == nullptr)
        return nullptr;
    kesp_rtscan_filter *filter = kesp_event_new_rtscan_filter();
    if (filter == nullptr)
        return nullptr;
    // The five lists are mapped in order: scan folders to include_dirs, excepted folders to
    // exclude_dirs, excepted processes to exclude_procs, then excluded and processed extensions.
    // The first copy that runs out of memory stops the chain.
    bool ok = CopyList(info->scan_dir_array, &filter->nr_include_dir, &filter->include_dirs) &&
              CopyList(info->exception_dir_list, &filter->nr_exclude_dir, &filter->exclude_dirs) &&
              CopyList(info->exception_proc_list, &filter->nr_exclude_proc, &filter->exclude_procs) &&
              CopyList(info->extlist_ProcessExclude, &filter->nr_exclude_ext, &filter->exclude_exts) &&
              CopyList(info->extlist_Process, &filter->nr_include_ext, &filter->include_exts);
    if (!ok) {
        // A filter that failed part-way is released as a whole; no partial filter is returned.
        rtscan_filter_delete(filter);
        return nullptr;
    }
    // An engine_switch of 0 sets the flag that tells the scanner not to scan network folders; any
    // other value clears it.
    filter->cfg_not_scan_network_directory = info->m_pconfig->engine_switch == 0 ? 1 : 0;
    return filter;
}

void rtscan_filter_delete(kesp_rtscan_filter *filter) { kesp_event_free_rtscan_filter(filter); }

kesp_rtscan_config *generate_rtscan_config(const kesp_vm_config *vm_config,
                                           scanctrl_am_config_info_t *const *infos)
{
    // These are the same count bounds as the VM handler. infos must hold n_am_config entries when
    // it is given.
    if (vm_config == nullptr || vm_config->n_am_config < 0 || vm_config->n_am_config > kMaxVmConfigs)
        return nullptr;
    kesp_rtscan_config *config = kesp_event_new_rtscan_config();
    if (config == nullptr)
        return nullptr;
    kesp_vm_id_copy(config->vm_id, vm_config->vm_id);
    config->nr_config = vm_config->n_am_config;
    if (config->nr_config > 0) {
        config->configs = static_cast<kesp_rtscan_filter **>(
            calloc(static_cast<size_t>(config->nr_config), sizeof(kesp_rtscan_filter *)));
        if (config->configs == nullptr) {
            rtscan_config_delete(config);
            return nullptr;
        }
        for (int32_t i = 0; i < config->nr_config; i++)
            config->configs[i] = infos != nullptr ? generate_rtscan_filter(infos[i]) : nullptr;
    }
    const kesp_am_assignment &assignment = vm_config->am_assignment;
    config->ms_idx = assignment.manual_scan_index;
    config->ss_idx = assignment.schedule_scan_index;
    for (int hour = 0; hour < KESP_RTSCAN_HOURS; hour++) {
        config->rts_idx[hour] = assignment.realtime_scan_index[hour];
        // Bit 0x1 is set if any hour has an index of 0 or more. With every hour at -1 and
        // sensor_flag_1 at 0, rtFeaturesOn stays as kesp_event_new_rtscan_config left it.
        if (assignment.realtime_scan_index[hour] >= 0)
            config->rtFeaturesOn |= 0x1u;
    }
    if (vm_config->sensor.sensor_flag_1 != 0)
        config->rtFeaturesOn |= 0x4u;
    return config;
}

void rtscan_config_delete(kesp_rtscan_config *config) { kesp_event_free_rtscan_config(config); }

}  // extern "C"
