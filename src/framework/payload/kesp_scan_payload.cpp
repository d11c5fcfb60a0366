/* Scan payloads: zero-filled allocators, the record tables that the deep frees
 * walk, and the filter copies.
 *
 * Ownership rules that the tables describe: a scan request owns its io-plugin and
 * releases it through the plug-in's own cf_Free (or plainly when that slot is
 * empty), exactly once; a scan result owns its lists, its texts (the detection
 * events' texts come from the GLib allocator) and its applied configuration, which
 * goes back through its release callback. Counts are never trusted beyond the
 * arrays they describe: a negative count frees nothing of its list. */
#include "kespcommon/kesp_scan_payload.h"

#include <cstddef>

#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_record_table.h"

namespace {

// Allocates one T with every byte zeroed, so pointer members start null and counts start at zero
// until the caller fills them; returns null when calloc fails.
template <typename T> T *zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

/* Copies one counted list; a none array gives an empty list. false when out of
 * memory (whatever was copied is in *to_texts and freed with the filter). */
bool copy_list(int32_t count, char *const *texts, int32_t *to_count, char ***to_texts)
{
    *to_count = 0;
    *to_texts = nullptr;
    // A null array or a count of zero or less gives the empty list (count 0, null array) and still
    // counts as success; for example, a count of -3 copies nothing.
    if (texts == nullptr || count <= 0)
        return true;
    // calloc zero-fills the slots, so a slot that is skipped for a null source, or never reached
    // after a failed strdup, stays null.
    char **copy = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    if (copy == nullptr)
        return false;
    *to_texts = copy;
    *to_count = count;
    // The count and array were handed to the caller before this loop, so a failure midway leaves a
    // partial list in the filter that is freed with it rather than lost.
    for (int32_t i = 0; i < count; ++i) {
        // Null source entries stay null in the copy and the count still covers them: {"a", null,
        // "b"} with count 3 becomes a three-slot array whose middle slot is null.
        if (texts[i] == nullptr)
            continue;
        copy[i] = strdup(texts[i]);
        // Returning here leaves the remaining slots null, while the texts already copied stay
        // owned through *to_texts.
        if (copy[i] == nullptr)
            return false;
    }
    return true;
}

using Request = kesp_scan_request;
using Virus = kesp_scan_virus_info;
using Error = kesp_scan_error_info;
using Object = kesp_scan_object_info;
using Detection = kesp_scan_detection_event;
using Result = kesp_scan_result;
using Filter = kesp_rtscan_filter;
using RtConfig = kesp_rtscan_config;
using OdsCmd = kesp_event_ods_cmd;
using OdsCmdResult = kesp_event_ods_cmd_result;
using SyncRequest = kesp_ods_sync_request;
using Infected = kesp_ods_sync_infected_file;
using SyncResponse = kesp_ods_sync_response;
using Converted = kesp_convert_ods_sync_result;
using Quilm = kesp_quilm_connection_event;
using HcCat = kesp_hc_cat_common_event;
using Patterns = kesp_patterns_version;
using Notifications = kesp_get_notifications;
using TaskStart = kesp_scan_task_start;
using TaskStop = kesp_scan_task_stop;
using QtnFull = kesp_qtn_full_t;

/* The records have no dumps: every entry is unlabelled and only freed. */
#define TEXT(type, member) KESP_REC_STR(type, member, nullptr, 0)
#define GTEXT(type, member) KESP_REC_FIELD(type, member, KESP_REC_GTEXT, nullptr, 0, 0)
#define BLOCK(type, member) KESP_REC_FIELD(type, member, KESP_REC_BLOCK, nullptr, 0, 0)
// RECORD names a pointer member that is released through the given table; the same form serves
// single records and chains such as the virus list.
#define RECORD(type, member, table) KESP_REC_NESTED(type, member, KESP_REC_RECORD, nullptr, 0, 0, table)
#define TEXTS(type, member, count) KESP_REC_LIST(type, member, count, KESP_REC_TEXT_LIST, nullptr, 0, nullptr)
#define TABLE(type, fields) KESP_RECORD_TABLE(type, nullptr, fields, nullptr, nullptr)
// CHAIN tables link records through their next member, so freeing a chain's head through its table
// also takes every node after it.
#define CHAIN(type, fields) KESP_RECORD_CHAIN(type, next, nullptr, fields, nullptr, nullptr)

// Only members listed here are released by kesp_event_free_scan_request; any other pointer in the
// request is left to whoever set it.
const kesp_record_field kRequestFields[] = {
    TEXT(Request, target),
    TEXT(Request, old_target),
    TEXT(Request, task_text),
    KESP_REC_FIELD(Request, ioplugin, KESP_REC_IOPLUGIN, nullptr, 0, 0),
    TEXT(Request, proc_img_path),
    TEXT(Request, extra_data),
    TEXT(Request, extra_text_1),
    TEXT(Request, extra_text_2),
    /* am_config is the requester's: no entry */
};
// The plain TABLE form has no link member, so a request is always freed as a single record.
const kesp_record_table kRequest = TABLE(Request, kRequestFields);

/* The detection texts come from the GLib allocator. */
const kesp_record_field kVirusFields[] = {TEXT(Virus, name_suffix), GTEXT(Virus, detail_text)};
// Virus info is a chain, so freeing its head frees the nodes after it; this is why
// kesp_event_free_top_virus_info cuts its node loose before freeing.
const kesp_record_table kVirus = CHAIN(Virus, kVirusFields);
const kesp_record_field kErrorFields[] = {TEXT(Error, text)};
// Error info is chained the same way and owns one text per node.
const kesp_record_table kError = CHAIN(Error, kErrorFields);
const kesp_record_field kObjectFields[] = {
    TEXT(Object, name),
    TEXT(Object, mime_type),
    TEXT(Object, file_ext),
};
// Object info is chained too, with three texts per node.
const kesp_record_table kObject = CHAIN(Object, kObjectFields);
const kesp_record_field kDetectionFields[] = {
    GTEXT(Detection, virus_name),
    GTEXT(Detection, long_name),
    GTEXT(Detection, malware_name),
    GTEXT(Detection, detected_sha1),
};
// Detection events have no link; this table is only used element by element for the result's
// embedded detection_events array.
const kesp_record_table kDetection = TABLE(Detection, kDetectionFields);

// The virus list is released from virus_first alone; virus_last has no entry because it points
// into the chain that virus_first already frees.
const kesp_record_field kResultFields[] = {
    RECORD(Result, virus_first, &kVirus),
    RECORD(Result, error_first, &kError),
    RECORD(Result, object_first, &kObject),
    TEXT(Result, target),
    TEXT(Result, task_text),
    TEXT(Result, quarantine_info),
    TEXT(Result, mime_type),
    TEXT(Result, file_ext),
    TEXT(Result, detected_sha1),
    KESP_REC_RELEASED(Result, config_info, config_info_release, nullptr, 0),
    TEXT(Result, proc_img_path),
    KESP_REC_NESTED(Result, detection_events, KESP_REC_EMBED_ARRAY, nullptr, 0, KESP_DETECTION_EVENTS,
                    &kDetection),
    TEXT(Result, file_md5_str),
    TEXT(Result, file_sha1_str),
    TEXT(Result, file_sha256_str),
    TEXT(Result, path_sha1_str),
    BLOCK(Result, file_sha1),
    BLOCK(Result, path_sha1),
    TEXT(Result, extra_data),
    TEXT(Result, old_target),
};
// kesp_event_free_scan_result walks this table, so a new owned pointer member of the result needs
// an entry here or it is never released.
const kesp_record_table kResult = TABLE(Result, kResultFields);

// The appended fields come after every older one, so readers of the older layout keep
// their offsets.
static_assert(offsetof(kesp_scan_result, content_flag) >= offsetof(kesp_scan_result, event_data2) + 8,
              "appended result fields follow the older ones");
// Pins the appended tail: if content_flag sits at offset N, then content_done is at N+4,
// engine_type at N+8 and old_target at N+16. Reordering or resizing any of them fails the build
// instead of shifting the layout.
static_assert(offsetof(kesp_scan_result, content_done) == offsetof(kesp_scan_result, content_flag) + 4 &&
                  offsetof(kesp_scan_result, engine_type) == offsetof(kesp_scan_result, content_flag) + 8 &&
                  offsetof(kesp_scan_result, old_target) == offsetof(kesp_scan_result, content_flag) + 16,
              "appended result fields in order");

// Each entry pairs a text array with the count member that bounds it; these are the same five
// pairs that copy_list fills in kesp_event_copy_rtscan_filter.
const kesp_record_field kFilterFields[] = {
    TEXTS(Filter, include_exts, nr_include_ext), TEXTS(Filter, include_dirs, nr_include_dir),
    TEXTS(Filter, exclude_exts, nr_exclude_ext), TEXTS(Filter, exclude_dirs, nr_exclude_dir),
    TEXTS(Filter, exclude_procs, nr_exclude_proc),
};
const kesp_record_table kFilter = TABLE(Filter, kFilterFields);
// A real-time config holds nr_config filter pointers, and each one is released through kFilter.
const kesp_record_field kRtConfigFields[] = {
    KESP_REC_LIST(RtConfig, configs, nr_config, KESP_REC_RECORD_LIST, nullptr, 0, &kFilter),
};
const kesp_record_table kRtConfig = TABLE(RtConfig, kRtConfigFields);
// An ODS command owns one filter, released through kFilter, and its root directory text.
const kesp_record_field kOdsCmdFields[] = {RECORD(OdsCmd, filter, &kFilter), TEXT(OdsCmd, root_dir)};
const kesp_record_table kOdsCmd = TABLE(OdsCmd, kOdsCmdFields);
const kesp_record_field kOdsCmdResultFields[] = {RECORD(OdsCmdResult, filter, &kFilter)};
const kesp_record_table kOdsCmdResult = TABLE(OdsCmdResult, kOdsCmdResultFields);

// A sync request owns its batch id and file_count file texts.
const kesp_record_field kSyncRequestFields[] = {
    TEXT(SyncRequest, batchID),
    TEXTS(SyncRequest, files, file_count),
};
const kesp_record_table kSyncRequest = TABLE(SyncRequest, kSyncRequestFields);
const kesp_record_field kInfectedFields[] = {
    TEXT(Infected, path),
    TEXT(Infected, virus_name),
    TEXT(Infected, quarantine_id),
};
// Infected files form a chain, so kesp_event_free_ods_sync_infected_files releases a whole list
// from its head.
const kesp_record_table kInfected = CHAIN(Infected, kInfectedFields);
const kesp_record_field kSyncResponseFields[] = {
    TEXT(SyncResponse, text),
    RECORD(SyncResponse, infected, &kInfected),
};
const kesp_record_table kSyncResponse = TABLE(SyncResponse, kSyncResponseFields);
// A converted result owns both its sync request and its sync response, each released through its
// own table.
const kesp_record_field kConvertedFields[] = {
    RECORD(Converted, request, &kSyncRequest),
    RECORD(Converted, response, &kSyncResponse),
};
const kesp_record_table kConverted = TABLE(Converted, kConvertedFields);

const kesp_record_field kQuilmFields[] = {TEXT(Quilm, server), TEXT(Quilm, error)};
const kesp_record_table kQuilm = TABLE(Quilm, kQuilmFields);
const kesp_record_field kHcCatFields[] = {TEXT(HcCat, text)};
const kesp_record_table kHcCat = TABLE(HcCat, kHcCatFields);
/* A pattern-version node owns nothing but the nodes after it. */
const kesp_record_table kPatterns = {nullptr, sizeof(Patterns), nullptr, 0, offsetof(Patterns, next), nullptr,
                                     nullptr};
// Notifications own two blocks, first and second, released as opaque memory.
const kesp_record_field kNotificationsFields[] = {BLOCK(Notifications, first), BLOCK(Notifications, second)};
const kesp_record_table kNotifications = TABLE(Notifications, kNotificationsFields);
/* Records that own nothing. */
const kesp_record_table kTaskStart = {nullptr, sizeof(TaskStart), nullptr, 0, KESP_REC_NO_LINK, nullptr, nullptr};
const kesp_record_table kTaskStop = {nullptr, sizeof(TaskStop), nullptr, 0, KESP_REC_NO_LINK, nullptr, nullptr};
const kesp_record_table kQtnFull = {nullptr, sizeof(QtnFull), nullptr, 0, KESP_REC_NO_LINK, nullptr, nullptr};

#undef TEXT
#undef GTEXT
#undef BLOCK
#undef RECORD
#undef TEXTS
#undef TABLE
#undef CHAIN

} // namespace

// Returns a zeroed request with no io-plugin, so freeing it right away releases nothing but the
// record.
kesp_scan_request *kesp_event_new_scan_request(void) { return zeroed<kesp_scan_request>(); }

// A file event lends its header's plug-in to its request and clears ioplugin before calling this,
// so the plug-in is not released here.
void kesp_event_free_scan_request(void *record) { kesp_record_free(&kRequest, record); }

kesp_scan_result *kesp_event_new_scan_result(void) { return zeroed<kesp_scan_result>(); }

kesp_scan_virus_info *kesp_event_new_virus_info(void) { return zeroed<kesp_scan_virus_info>(); }

// Appends in constant time through virus_last and passes ownership of info to res. A null res or
// info is ignored and the count is left unchanged.
void kesp_event_append_virus_info(kesp_scan_result *res, kesp_scan_virus_info *info)
{
    if (res == nullptr || info == nullptr)
        return;
    // The next link is reset so that a node still linked elsewhere does not bring a stale tail
    // into this queue.
    info->next = nullptr;
    if (res->virus_last != nullptr)
        res->virus_last->next = info;
    else
        res->virus_first = info;
    res->virus_last = info;
    // For example, two appends to an empty result give virus_first A, virus_last B and virus_count
    // 2.
    res->virus_count++;
}

// Pops and frees only the head node, then returns res so calls can be chained; it does nothing on
// a null result or an empty queue.
kesp_scan_result *kesp_event_free_top_virus_info(kesp_scan_result *res)
{
    if (res == nullptr || res->virus_first == nullptr)
        return res;
    kesp_scan_virus_info *node = res->virus_first;
    res->virus_first = node->next;
    // When the last node leaves, virus_last must be cleared too, or a later append would link onto
    // freed memory.
    if (res->virus_first == nullptr)
        res->virus_last = nullptr;
    node->next = nullptr; /* this node alone */
    // Without the cut above, the chain table would also free every node after this one, leaving
    // virus_first pointing at freed memory.
    kesp_record_free(&kVirus, node);
    res->virus_count--;
    return res;
}

// Frees the whole virus chain from its head and leaves the queue empty but reusable.
kesp_scan_result *kesp_event_free_virus_info(kesp_scan_result *res)
{
    if (res == nullptr)
        return res;
    kesp_record_free(&kVirus, res->virus_first);
    res->virus_first = nullptr;
    /* the queue is empty now whatever the count said */
    res->virus_count = 0;
    // Clearing virus_last lets the next append start a fresh queue through virus_first.
    res->virus_last = nullptr;
    return res;
}

void kesp_event_free_scan_result(void *record) { kesp_record_free(&kResult, record); }

kesp_rtscan_filter *kesp_event_new_rtscan_filter(void) { return zeroed<kesp_rtscan_filter>(); }

// Makes a deep copy of all five lists; a null input gives null, and any failed allocation frees
// the partial copy and returns null.
kesp_rtscan_filter *kesp_event_copy_rtscan_filter(const kesp_rtscan_filter *f)
{
    if (f == nullptr)
        return nullptr;
    kesp_rtscan_filter *copy = zeroed<kesp_rtscan_filter>();
    if (copy == nullptr)
        return nullptr;
    // && stops at the first failing list, so the lists after it keep their zeroed count and null
    // array from zeroed.
    const bool ok =
        copy_list(f->nr_include_ext, f->include_exts, &copy->nr_include_ext, &copy->include_exts) &&
        copy_list(f->nr_exclude_ext, f->exclude_exts, &copy->nr_exclude_ext, &copy->exclude_exts) &&
        copy_list(f->nr_include_dir, f->include_dirs, &copy->nr_include_dir, &copy->include_dirs) &&
        copy_list(f->nr_exclude_dir, f->exclude_dirs, &copy->nr_exclude_dir, &copy->exclude_dirs) &&
        copy_list(f->nr_exclude_proc, f->exclude_procs, &copy->nr_exclude_proc, &copy->exclude_procs);
    if (!ok) {
        // This works because copy_list has already stored any partial array in the copy, so the
        // filter free reaches those texts.
        kesp_event_free_rtscan_filter(copy);
        return nullptr;
    }
    // This flag is the one value copied outside the lists; a new member of the filter carries over
    // only if it is added here.
    copy->cfg_not_scan_network_directory = f->cfg_not_scan_network_directory;
    return copy;
}

// Copies an array of n filter pointers, keeping null entries as null. A null array or n below 1
// also returns null, so an empty input looks the same as a failure.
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
            // Freeing all n slots is fine here, because slots not yet reached are still null from
            // calloc.
            kesp_event_free_rtscan_filters(copy, n);
            return nullptr;
        }
    }
    return copy;
}

void kesp_event_free_rtscan_filter(void *record) { kesp_record_free(&kFilter, record); }

// Frees the first n entries and then the array itself; an n of zero or less frees only the array.
void kesp_event_free_rtscan_filters(kesp_rtscan_filter **array, int n)
{
    if (array == nullptr)
        return;
    for (int i = 0; i < n; ++i)
        kesp_event_free_rtscan_filter(array[i]);
    free(array);
}

kesp_rtscan_config *kesp_event_new_rtscan_config(void) { return zeroed<kesp_rtscan_config>(); }

// Frees each filter the config points to, then the config itself.
void kesp_event_free_rtscan_config(void *record) { kesp_record_free(&kRtConfig, record); }

kesp_event_ods_cmd *kesp_event_new_ods_cmd(void) { return zeroed<kesp_event_ods_cmd>(); }

void kesp_event_free_ods_cmd(void *record) { kesp_record_free(&kOdsCmd, record); }

kesp_event_ods_cmd_result *kesp_event_new_ods_cmd_result(void)
{
    return zeroed<kesp_event_ods_cmd_result>();
}

void kesp_event_free_ods_cmd_result(void *record) { kesp_record_free(&kOdsCmdResult, record); }

kesp_ods_sync_request *kesp_event_new_ods_sync_request(void) { return zeroed<kesp_ods_sync_request>(); }

void kesp_event_free_ods_sync_request(void *record) { kesp_record_free(&kSyncRequest, record); }

kesp_ods_sync_response *kesp_event_new_ods_sync_response(void)
{
    return zeroed<kesp_ods_sync_response>();
}

kesp_ods_sync_infected_file *kesp_event_new_ods_sync_infected_file(void)
{
    return zeroed<kesp_ods_sync_infected_file>();
}

// Takes the head of a chain and frees every node after it as well.
void kesp_event_free_ods_sync_infected_files(kesp_ods_sync_infected_file *list)
{
    kesp_record_free(&kInfected, list);
}

void kesp_event_free_ods_sync_response(void *record) { kesp_record_free(&kSyncResponse, record); }

kesp_convert_ods_sync_result *kesp_event_new_convert_ods_sync_result(void)
{
    return zeroed<kesp_convert_ods_sync_result>();
}

void kesp_event_free_convert_ods_sync_result(void *record) { kesp_record_free(&kConverted, record); }

kesp_quilm_connection_event *kesp_event_new_quilm_connection(void)
{
    return zeroed<kesp_quilm_connection_event>();
}

void kesp_event_free_quilm_connection(void *record) { kesp_record_free(&kQuilm, record); }

kesp_hc_cat_common_event *kesp_event_new_hc_cat_common(void) { return zeroed<kesp_hc_cat_common_event>(); }

void kesp_event_free_hc_cat_common(void *record) { kesp_record_free(&kHcCat, record); }

kesp_patterns_version *kesp_event_new_patterns_version(void) { return zeroed<kesp_patterns_version>(); }

// Frees a whole chain of pattern-version nodes from the node passed in.
void kesp_event_free_patterns_version(void *list) { kesp_record_free(&kPatterns, list); }

kesp_get_notifications *kesp_event_new_get_notifications(void)
{
    return zeroed<kesp_get_notifications>();
}

void kesp_event_free_get_notifications(void *record) { kesp_record_free(&kNotifications, record); }

// Builds a task-start record with vm_id copied in by kesp_vm_id_copy and the two types stored as
// given; returns null if allocation fails.
kesp_scan_task_start *kesp_event_new_scan_task_start(const char *vm_id, uint32_t profile_type,
                                                     uint32_t scan_type)
{
    kesp_scan_task_start *start = zeroed<kesp_scan_task_start>();
    if (start == nullptr)
        return nullptr;
    kesp_vm_id_copy(start->vm_id, vm_id);
    start->profile_type = profile_type;
    start->scan_type = scan_type;
    return start;
}

void kesp_event_free_scan_task_start(void *record) { kesp_record_free(&kTaskStart, record); }

// Same as the start record, but with only the scan type.
kesp_scan_task_stop *kesp_event_new_scan_task_stop(const char *vm_id, uint32_t scan_type)
{
    kesp_scan_task_stop *stop = zeroed<kesp_scan_task_stop>();
    if (stop == nullptr)
        return nullptr;
    kesp_vm_id_copy(stop->vm_id, vm_id);
    stop->scan_type = scan_type;
    return stop;
}

void kesp_event_free_scan_task_stop(void *record) { kesp_record_free(&kTaskStop, record); }

// Stores the quota values as given, with no conversion between used_kb and limit_mb; returns null
// if allocation fails.
kesp_qtn_full_t *kesp_event_new_qtn_full(const char *vm_id, uint32_t limit_kind, uint64_t used_kb,
                                         uint64_t limit_mb, int64_t file_size)
{
    kesp_qtn_full_t *notice = zeroed<kesp_qtn_full_t>();
    if (notice == nullptr)
        return nullptr;
    kesp_vm_id_copy(notice->vm_id, vm_id);
    notice->limit_kind = limit_kind;
    notice->used_kb = used_kb;
    notice->limit_mb = limit_mb;
    notice->file_size = file_size;
    return notice;
}

void kesp_event_free_qtn_full(void *record) { kesp_record_free(&kQtnFull, record); }
