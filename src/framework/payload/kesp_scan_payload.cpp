/* Scan payloads: zero-filled allocators, deep frees and the filter copies.
 *
 * Ownership rules that the frees follow: a scan request owns its io-plugin and
 * releases it through the plug-in's own cf_Free (or plainly when that slot is
 * empty), exactly once; a scan result owns its lists, its texts (the detection
 * events' texts come from the GLib allocator) and its applied configuration, which
 * goes back through its release callback. Counts are never trusted beyond the
 * arrays they describe: a negative count frees nothing of its list. */
#include "kespcommon/kesp_scan_payload.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

namespace {

template <typename T> T *zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

void free_text(char **field)
{
    free(*field);
    *field = nullptr;
}

void free_texts(char **texts, int32_t count)
{
    if (texts == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i)
        free(texts[i]);
    free(texts);
}

void free_ioplugin(KXIOPlugIn *plugin)
{
    if (plugin == nullptr)
        return;
    if (plugin->cf_Free != nullptr)
        plugin->cf_Free(plugin);
    else
        free(plugin);
}

/* Copies one counted list; a none array gives an empty list. false when out of
 * memory (whatever was copied is in *to_texts and freed with the filter). */
bool copy_list(int32_t count, char *const *texts, int32_t *to_count, char ***to_texts)
{
    *to_count = 0;
    *to_texts = nullptr;
    if (texts == nullptr || count <= 0)
        return true;
    char **copy = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    if (copy == nullptr)
        return false;
    *to_texts = copy;
    *to_count = count;
    for (int32_t i = 0; i < count; ++i) {
        if (texts[i] == nullptr)
            continue;
        copy[i] = strdup(texts[i]);
        if (copy[i] == nullptr)
            return false;
    }
    return true;
}

void free_error_list(kesp_scan_error_info *node)
{
    while (node != nullptr) {
        kesp_scan_error_info *next = node->next;
        free(node->text);
        free(node);
        node = next;
    }
}

void free_object_list(kesp_scan_object_info *node)
{
    while (node != nullptr) {
        kesp_scan_object_info *next = node->next;
        free(node->name);
        free(node->mime_type);
        free(node->file_ext);
        free(node);
        node = next;
    }
}

} // namespace

kesp_scan_request *kesp_event_new_scan_request(void) { return zeroed<kesp_scan_request>(); }

void kesp_event_free_scan_request(void *record)
{
    kesp_scan_request *r = static_cast<kesp_scan_request *>(record);
    if (r == nullptr)
        return;
    free(r->target);
    free(r->old_target);
    free(r->task_text);
    free_ioplugin(r->ioplugin);
    free(r->proc_img_path);
    free(r->extra_data);
    free(r->extra_text_1);
    free(r->extra_text_2);
    free(r);
}

kesp_scan_result *kesp_event_new_scan_result(void) { return zeroed<kesp_scan_result>(); }

kesp_scan_virus_info *kesp_event_new_virus_info(void) { return zeroed<kesp_scan_virus_info>(); }

void kesp_event_append_virus_info(kesp_scan_result *res, kesp_scan_virus_info *info)
{
    if (res == nullptr || info == nullptr)
        return;
    info->next = nullptr;
    if (res->virus_last != nullptr)
        res->virus_last->next = info;
    else
        res->virus_first = info;
    res->virus_last = info;
    res->virus_count++;
}

kesp_scan_result *kesp_event_free_top_virus_info(kesp_scan_result *res)
{
    if (res == nullptr || res->virus_first == nullptr)
        return res;
    kesp_scan_virus_info *node = res->virus_first;
    res->virus_first = node->next;
    if (res->virus_first == nullptr)
        res->virus_last = nullptr;
    free(node->name_suffix);
    g_free(node->detail_text);
    free(node);
    res->virus_count--;
    return res;
}

kesp_scan_result *kesp_event_free_virus_info(kesp_scan_result *res)
{
    if (res == nullptr)
        return res;
    while (res->virus_first != nullptr)
        kesp_event_free_top_virus_info(res);
    /* the queue is empty now whatever the count said */
    res->virus_count = 0;
    res->virus_last = nullptr;
    return res;
}

void kesp_event_free_scan_result(void *record)
{
    kesp_scan_result *res = static_cast<kesp_scan_result *>(record);
    if (res == nullptr)
        return;
    kesp_event_free_virus_info(res);
    free_error_list(res->error_first);
    free_object_list(res->object_first);
    free(res->target);
    free(res->task_text);
    free(res->quarantine_info);
    free(res->mime_type);
    free(res->file_ext);
    free(res->detected_sha1);
    if (res->config_info != nullptr) {
        if (res->config_info_release != nullptr)
            res->config_info_release(res->config_info);
        else
            free(res->config_info);
    }
    free(res->proc_img_path);
    for (kesp_scan_detection_event &d : res->detection_events) {
        g_free(d.virus_name);
        g_free(d.long_name);
        g_free(d.malware_name);
        g_free(d.detected_sha1);
    }
    free(res->file_md5_str);
    free(res->file_sha1_str);
    free(res->file_sha256_str);
    free(res->path_sha1_str);
    free(res->file_sha1);
    free(res->path_sha1);
    free(res->extra_data);
    free(res);
}

kesp_rtscan_filter *kesp_event_new_rtscan_filter(void) { return zeroed<kesp_rtscan_filter>(); }

kesp_rtscan_filter *kesp_event_copy_rtscan_filter(const kesp_rtscan_filter *f)
{
    if (f == nullptr)
        return nullptr;
    kesp_rtscan_filter *copy = zeroed<kesp_rtscan_filter>();
    if (copy == nullptr)
        return nullptr;
    const bool ok =
        copy_list(f->nr_include_ext, f->include_exts, &copy->nr_include_ext, &copy->include_exts) &&
        copy_list(f->nr_exclude_ext, f->exclude_exts, &copy->nr_exclude_ext, &copy->exclude_exts) &&
        copy_list(f->nr_include_dir, f->include_dirs, &copy->nr_include_dir, &copy->include_dirs) &&
        copy_list(f->nr_exclude_dir, f->exclude_dirs, &copy->nr_exclude_dir, &copy->exclude_dirs) &&
        copy_list(f->nr_exclude_proc, f->exclude_procs, &copy->nr_exclude_proc, &copy->exclude_procs);
    if (!ok) {
        kesp_event_free_rtscan_filter(copy);
        return nullptr;
    }
    copy->cfg_not_scan_network_directory = f->cfg_not_scan_network_directory;
    return copy;
}

kesp_rtscan_filter **kesp_event_copy_rtscan_filters(kesp_rtscan_filter *const *array, int n)
{
    if (array == nullptr || n < 1)
        return nullptr;
    kesp_rtscan_filter **copy =
        static_cast<kesp_rtscan_filter **>(calloc(static_cast<size_t>(n), sizeof(kesp_rtscan_filter *)));
    if (copy == nullptr)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        if (array[i] == nullptr)
            continue;
        copy[i] = kesp_event_copy_rtscan_filter(array[i]);
        if (copy[i] == nullptr) {
            kesp_event_free_rtscan_filters(copy, n);
            return nullptr;
        }
    }
    return copy;
}

void kesp_event_free_rtscan_filter(void *record)
{
    kesp_rtscan_filter *f = static_cast<kesp_rtscan_filter *>(record);
    if (f == nullptr)
        return;
    free_texts(f->include_exts, f->nr_include_ext);
    free_texts(f->include_dirs, f->nr_include_dir);
    free_texts(f->exclude_exts, f->nr_exclude_ext);
    free_texts(f->exclude_dirs, f->nr_exclude_dir);
    free_texts(f->exclude_procs, f->nr_exclude_proc);
    free(f);
}

void kesp_event_free_rtscan_filters(kesp_rtscan_filter **array, int n)
{
    if (array == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        kesp_event_free_rtscan_filter(array[i]);
    free(array);
}

kesp_rtscan_config *kesp_event_new_rtscan_config(void) { return zeroed<kesp_rtscan_config>(); }

void kesp_event_free_rtscan_config(void *record)
{
    kesp_rtscan_config *c = static_cast<kesp_rtscan_config *>(record);
    if (c == nullptr)
        return;
    kesp_event_free_rtscan_filters(c->configs, c->nr_config);
    free(c);
}

kesp_event_ods_cmd *kesp_event_new_ods_cmd(void) { return zeroed<kesp_event_ods_cmd>(); }

void kesp_event_free_ods_cmd(void *record)
{
    kesp_event_ods_cmd *c = static_cast<kesp_event_ods_cmd *>(record);
    if (c == nullptr)
        return;
    kesp_event_free_rtscan_filter(c->filter);
    free(c->root_dir);
    free(c);
}

kesp_event_ods_cmd_result *kesp_event_new_ods_cmd_result(void)
{
    return zeroed<kesp_event_ods_cmd_result>();
}

void kesp_event_free_ods_cmd_result(void *record)
{
    kesp_event_ods_cmd_result *r = static_cast<kesp_event_ods_cmd_result *>(record);
    if (r == nullptr)
        return;
    kesp_event_free_rtscan_filter(r->filter);
    free(r);
}

kesp_ods_sync_request *kesp_event_new_ods_sync_request(void) { return zeroed<kesp_ods_sync_request>(); }

void kesp_event_free_ods_sync_request(void *record)
{
    kesp_ods_sync_request *r = static_cast<kesp_ods_sync_request *>(record);
    if (r == nullptr)
        return;
    free(r->batchID);
    free_texts(r->files, r->file_count);
    free(r);
}

kesp_ods_sync_response *kesp_event_new_ods_sync_response(void)
{
    return zeroed<kesp_ods_sync_response>();
}

kesp_ods_sync_infected_file *kesp_event_new_ods_sync_infected_file(void)
{
    return zeroed<kesp_ods_sync_infected_file>();
}

void kesp_event_free_ods_sync_infected_files(kesp_ods_sync_infected_file *node)
{
    while (node != nullptr) {
        kesp_ods_sync_infected_file *next = node->next;
        free(node->path);
        free(node->virus_name);
        free(node->quarantine_id);
        free(node);
        node = next;
    }
}

void kesp_event_free_ods_sync_response(void *record)
{
    kesp_ods_sync_response *r = static_cast<kesp_ods_sync_response *>(record);
    if (r == nullptr)
        return;
    free(r->text);
    kesp_event_free_ods_sync_infected_files(r->infected);
    free(r);
}

kesp_convert_ods_sync_result *kesp_event_new_convert_ods_sync_result(void)
{
    return zeroed<kesp_convert_ods_sync_result>();
}

void kesp_event_free_convert_ods_sync_result(void *record)
{
    kesp_convert_ods_sync_result *r = static_cast<kesp_convert_ods_sync_result *>(record);
    if (r == nullptr)
        return;
    kesp_event_free_ods_sync_request(r->request);
    kesp_event_free_ods_sync_response(r->response);
    free(r);
}

kesp_quilm_connection_event *kesp_event_new_quilm_connection(void)
{
    return zeroed<kesp_quilm_connection_event>();
}

void kesp_event_free_quilm_connection(void *record)
{
    kesp_quilm_connection_event *e = static_cast<kesp_quilm_connection_event *>(record);
    if (e == nullptr)
        return;
    free_text(&e->server);
    free_text(&e->error);
    free(e);
}

kesp_hc_cat_common_event *kesp_event_new_hc_cat_common(void) { return zeroed<kesp_hc_cat_common_event>(); }

void kesp_event_free_hc_cat_common(void *record)
{
    kesp_hc_cat_common_event *e = static_cast<kesp_hc_cat_common_event *>(record);
    if (e == nullptr)
        return;
    free(e->text);
    free(e);
}

kesp_patterns_version *kesp_event_new_patterns_version(void) { return zeroed<kesp_patterns_version>(); }

void kesp_event_free_patterns_version(void *list)
{
    kesp_patterns_version *node = static_cast<kesp_patterns_version *>(list);
    while (node != nullptr) {
        kesp_patterns_version *next = node->next;
        free(node);
        node = next;
    }
}

kesp_get_notifications *kesp_event_new_get_notifications(void)
{
    return zeroed<kesp_get_notifications>();
}

void kesp_event_free_get_notifications(void *record)
{
    kesp_get_notifications *n = static_cast<kesp_get_notifications *>(record);
    if (n == nullptr)
        return;
    free(n->first);
    free(n->second);
    free(n);
}
