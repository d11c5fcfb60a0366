/* Exclusions of the configuration unit: does the configuration info in force exclude
 * the file of a scan result, by folder, name, extension or the process that touched it?
 * (Kept in a file of its own so that the list splitter builds without the matcher; its
 * lines carry the configuration unit's label.)
 *
 * The target is copied once into a zeroed buffer of SCTRL_EXCLUDE_PATH_MAX bytes and cut
 * there into folder, file name, extension and stream name; a longer target is scanned
 * without any test. The tests then run in a fixed order and the first that decides ends
 * the call: scan folders, excluded and blocked extensions (not for streams), the
 * wildcard tests (folder text, file name, process), excluded files, excluded folders,
 * included extensions. Each test is a linear walk of its vector; nothing is allocated
 * but the copy of the extension and the process-found event with its one set node.
 *
 * Drive form. An entry such as "C:\dir" names a path relative to a drive: it is compared
 * with the part of the target from volume_offset on, and the drive is asked from the
 * requester's get_volume_name. The result record keeps one character of the drive name
 * (the field request and result share); the colon of a drive name is implied. A
 * volume_offset past the end of the path (or of the folder text) counts as no
 * drive-relative part, so the requester's value never moves a read outside the texts.
 *
 * Runs in the scan thread without a lock: the info is immutable while the scan holds
 * its reference, and the result fields written (file_ext, the volume fields) are the
 * scan's own. */
#define SCANCTRL_LOG_SRC "scanctrl_am_config"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <set>
#include <string>

#include "kespcommon/kesp_ctx.h"
#include "quenmar/quenmar.h"
#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Bytes get_volume_name may write: a drive name such as "C:" with room to spare. */
constexpr uint32_t kVolumeNameSize = 4;
/* Longest folder text the folder wildcard takes: room for the appended separator. */
constexpr size_t kWildcardFolderMax = SCTRL_EXCLUDE_PATH_MAX - 2;
/* Bit of engine_value that makes the extension vectors wildcard patterns. */
constexpr uint32_t kExtWildcardFlag = 2;
/* Volume types the wildcard tests apply to: a local file, a network file system. */
constexpr uint8_t kVolumeLocal = 0;
constexpr uint8_t kVolumeNetwork = 2;
/* A scan built by the daemon's own scan task modules. */
constexpr uint16_t kOriginOwnTask = 1;

bool is_separator(char c) { return c == '/' || c == '\\'; }

/* ASCII case folding, inline: the plain entries of a list are compared with the target
 * one after another, so these comparisons run as often as the pattern matches. */
inline unsigned char fold(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

/* Equality ignoring ASCII case. */
bool equal_nocase(const char *a, const char *b)
{
    while (*a != '\0' && fold(*a) == fold(*b)) {
        a++;
        b++;
    }
    return fold(*a) == fold(*b);
}

/* The rest of path behind prefix when path begins with it (ASCII case ignored), else none. */
const char *after_prefix_nocase(const char *path, const char *prefix)
{
    for (; *prefix != '\0'; prefix++, path++) {
        if (fold(*path) != fold(*prefix))
            return nullptr;
    }
    return path;
}

const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

/* Asks the requester for the drive name of the file: 0 when the result then holds it
 * (volume_name_known 1), else the callback's non-zero answer (-1 without a callback).
 * The callback writes into a buffer of its own size, never into the record. */
int fetch_volume_name(void *io_priv, kesp_scan_result *result)
{
    if (result->get_volume_name == nullptr)
        return -1;
    char name[kVolumeNameSize] = {0, 0, 0, 0};
    uint32_t size = kVolumeNameSize;
    uint32_t type = result->volume_type;
    int rc = result->get_volume_name(io_priv, name, &size, &type);
    if (rc != 0)
        return rc;
    result->volume_name[0] = name[0];
    result->volume_type = static_cast<uint8_t>(type);
    result->volume_name_known = 1;
    return 0;
}

/* The drive name as the record holds it: its letter and the implied colon. */
struct DriveName {
    explicit DriveName(const kesp_scan_result *result)
    {
        text[0] = result->volume_name[0];
        text[1] = text[0] != '\0' ? ':' : '\0';
        text[2] = '\0';
    }
    char text[3];
};

/* The position where the drive-relative part begins, or -1 when there is none: an
 * offset of 0 or below, or one past the end of a text of length bytes. */
int32_t drive_relative_offset(const kesp_scan_result *result, size_t length)
{
    int32_t offset = static_cast<int32_t>(result->volume_offset);
    if (offset <= 0 || static_cast<size_t>(offset) > length)
        return -1;
    return offset;
}

/* An entry that names a drive: a first character other than a backslash, then ':'. */
bool is_drive_entry(const char *entry)
{
    return entry[0] != '\\' && entry[0] != '\0' && entry[1] == ':';
}

/* Equality of an extension with an entry: a wildcard pattern when engine_value says
 * so, else equality ignoring case. */
bool ext_matches(const scanctrl_am_config_info_t *info, const char *entry, const char *ext)
{
    if ((info->extlist_match_flags & kExtWildcardFlag) != 0)
        return match_wildcard_utf8(entry, ext) == 1;
    return equal_nocase(entry, ext);
}

/* Walks an extension vector: 1 on the first entry that matches ext. */
bool ext_in_list(const scanctrl_am_config_info_t *info, gchar **list, const char *label,
                 const char *ext)
{
    for (int i = 0; list[i] != nullptr; i++) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", label, i, list[i]);
        if (ext_matches(info, list[i], ext))
            return true;
    }
    return false;
}

/* The payload of the process-found event lives on this frame; the event is detached
 * from it before the release. A failed allocation sends nothing. */
void send_proc_found(const char *process_name)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr)
        return;
    try {
        scanctrl_proc_found_payload payload;
        payload.count = 1;
        payload.names.insert(process_name);
        event->target_module_id = KESP_EVENT_DISPATCHER;
        event->source_module_id = KESP_EVENT_SCANENGINE;
        event->event_type = KESP_EVENT_DISPATCHER_EXCEPTION_PROC_FOUND;
        event->payload = &payload;
        event->payload_size = sizeof(payload);
        event->payload_free = nullptr;
        send_kesp_event_sync(event);
        event->payload = nullptr;
        event->payload_size = 0;
    } catch (const std::bad_alloc &) {
        event->payload = nullptr;
        event->payload_size = 0;
    }
    kesp_event_release(event);
}

}  // namespace

extern "C" {

int path_in_dir(const char *path, const char *entry)
{
    if (path == nullptr || entry == nullptr)
        return 1;
    const char *rest = after_prefix_nocase(path, entry);
    if (rest == nullptr)
        return 1;
    if (rest != path && is_separator(rest[-1]))
        return 0;
    return is_separator(rest[0]) ? 0 : 1;
}

int cmp_path(void *io_priv, kesp_scan_result *result, const char *entry, int mode)
{
    if (result == nullptr || result->target == nullptr || entry == nullptr)
        return 1;
    const char *target = result->target;
    auto compare = [mode](const char *path, const char *with) {
        if (mode == SCTRL_CMP_FOLDER)
            return path_in_dir(path, with) == 0;
        return equal_nocase(path, with);
    };

    if (is_drive_entry(entry) && static_cast<int32_t>(result->volume_offset) > 0) {
        if (result->volume_type != kVolumeLocal)
            return 1;
        int32_t offset = drive_relative_offset(result, strlen(target));
        if (offset < 0)
            return 1;
        const char *relative = target + offset;
        if (!compare(relative, entry + 2)) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): not matched",
                         result->scan_id, relative, entry + 2);
            return 1;
        }
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): matched", result->scan_id,
                     relative, entry + 2);
        if (result->volume_name_known == 0 && fetch_volume_name(io_priv, result) != 0)
            return 1;
        DriveName drive(result);
        if (fold(drive.text[0]) == fold(entry[0]) && fold(drive.text[1]) == fold(entry[1])) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare dos_volume(%s,%.*s): matched",
                         result->scan_id, drive.text, 2, entry);
            return 0;
        }
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare dos_volume(%s,%.*s): not matched",
                     result->scan_id, drive.text, 2, entry);
        return 1;
    }

    if (!compare(target, entry)) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): not matched", result->scan_id,
                     target, entry);
        return 1;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] compare path(%s,%s): matched", result->scan_id, target,
                 entry);
    return 0;
}

int exclusion_matching(const char *text, gchar **patterns)
{
    if (text == nullptr || patterns == nullptr)
        return 0;
    for (int i = 0; patterns[i] != nullptr; i++) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", "exception_list_array:", i, patterns[i]);
        if (match_wildcard_utf8(patterns[i], text) == 1) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "MATCH - target string %s, filter %s", text, patterns[i]);
            return 1;
        }
    }
    return 0;
}

int wildcard_folder_matching(void *io_priv, const char *target, const char *folder,
                             scanctrl_am_config_info_t *info, kesp_scan_result *result)
{
    if (folder == nullptr || info == nullptr || result == nullptr)
        return 0;
    size_t length = strlen(folder);
    if (length > kWildcardFolderMax) {
        SCANCTRL_LOG(KESP_LOG_ERR, "target length %d >= PATH_MAX, skip wildcard matching.",
                     static_cast<int>(length));
        return 0;
    }
    char text[SCTRL_EXCLUDE_PATH_MAX];
    memcpy(text, folder, length + 1);
    const char *matched = text;
    if (folder[0] == '/') {
        text[length] = '/';
        text[length + 1] = '\0';
    } else {
        if (result->volume_name_known != 1 && result->get_volume_name != nullptr &&
            fetch_volume_name(io_priv, result) != 0)
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s - Can't get the dos name",
                         text_or_empty(target));
        if (result->volume_name_known == 1) {
            text[length] = '\\';
            text[length + 1] = '\0';
            int32_t offset = drive_relative_offset(result, length);
            if (offset >= 2) {
                DriveName drive(result);
                text[offset - 2] = drive.text[0];
                text[offset - 1] = drive.text[1];
                matched = text + offset - 2;
            }
        }
    }
    gchar **list = info->exception_dir_list;
    if (list == nullptr || list[0] == nullptr)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s - dir string for matching", matched);
    if (exclusion_matching(matched, list) == 0)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "exception_dir_list FOUND: ", matched);
    return 6;
}

int wildcard_filename_matching(const char *target, scanctrl_am_config_info_t *info)
{
    if (target == nullptr || info == nullptr)
        return 0;
    const char *separator;
    if (target[0] == '/') {
        separator = strrchr(target, '/');
    } else {
        separator = strrchr(target, '\\');
        if (separator == nullptr)
            separator = strrchr(target, '/');
    }
    if (separator == nullptr || separator[1] == '\0')
        return 0;
    const char *name = separator + 1;
    gchar **list = info->exception_file_list;
    if (list == nullptr || list[0] == nullptr)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s - filename for matching.", name);
    if (exclusion_matching(name, list) == 0)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "exception_file_list FOUND: ", name);
    return 7;
}

int wildcard_process_matching(const char *process_name, scanctrl_am_config_info_t *info)
{
    if (process_name == nullptr || info == nullptr ||
        info->exception_proc_list_array_wildcard == nullptr)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s - process name for matching", process_name);
    if (exclusion_matching(process_name, info->exception_proc_list_array_wildcard) == 0)
        return 0;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "exception_proc_list FOUND: ", process_name);
    send_proc_found(process_name);
    return 15;
}

int wildcard_matching(void *io_priv, const char *target, const char *folder,
                      scanctrl_am_config_info_t *info, kesp_scan_result *result)
{
    if (info == nullptr || result == nullptr)
        return 0;
    if (result->volume_type != kVolumeLocal && result->volume_type != kVolumeNetwork)
        return 0;
    int rc = wildcard_folder_matching(io_priv, target, folder, info, result);
    if (rc != 0)
        return rc;
    rc = wildcard_filename_matching(target, info);
    if (rc != 0)
        return rc;
    if (result->proc_img_path != nullptr)
        return wildcard_process_matching(result->proc_img_path, info);
    return 0;
}

int file_in_exclude_table(void *io_priv, scanctrl_am_config_info_t *info, kesp_scan_result *result)
{
    if (result == nullptr || result->target == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] file_in_exclude_table() failed.");
        return 0;
    }
    const uint32_t id = result->scan_id;
    const char *target = result->target;

    /* 1. The target cut into folder, file name, extension and stream name. */
    char path[SCTRL_EXCLUDE_PATH_MAX];
    memset(path, 0, sizeof(path));
    int separator = -1;
    int dot = -1;
    int colon = -1;
    for (int i = 0; target[i] != '\0'; i++) {
        if (i >= SCTRL_EXCLUDE_PATH_MAX - 1) {
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] i >= PATH_MAX", id);
            SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] file_in_exclude_table() failed.");
            return 0;
        }
        char c = target[i];
        path[i] = c;
        if (colon >= 0)
            continue;
        if (is_separator(c)) {
            separator = i;
        } else if (c == '.') {
            dot = i;
        } else if (c == ':') {
            if (separator >= 0) {
                colon = i;
                SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] ADS pos=%d", id, i);
            } else {
                SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] file in disk %c (%d)", id, path[0], i);
            }
        }
    }
    const bool stream = colon >= 0;
    const char *ads = "";
    if (stream) {
        path[colon] = '\0';
        ads = path + colon + 1;
    }
    const char *folder;
    const char *file;
    if (separator < 0) {
        folder = "\\";
        file = path;
    } else if (separator == 0) {
        folder = path[0] == '/' ? "/" : "";
        file = path + 1;
    } else {
        path[separator] = '\0';
        folder = path;
        file = path + separator + 1;
    }
    const char *ext = "";
    if (dot > separator) {
        path[dot] = '\0';
        ext = path + dot + 1;
        char *copy = strdup(ext);
        if (copy != nullptr) {
            free(result->file_ext);
            result->file_ext = copy;
        }
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] dir:[%s], file:[%s], ext:[%s] ads:[%s]", id, folder,
                 file, ext, ads);
    if (stream)
        SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] [%s] FOUND: ADS stream ", id, target);

    /* 2. The tests in their order. */
    if (info == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN/%X] pam_config_info == NULL", id);
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] file_in_exclude_table() failed.");
        return 0;
    }

    bool walker_follows_folders =
        result->scan_origin == kOriginOwnTask &&
        (result->profile_type == SCTRL_PROFILE_MANUAL || result->profile_type == SCTRL_PROFILE_SCHEDULED);
    if (info->scan_dir_array != nullptr && !walker_follows_folders) {
        bool compared = false;
        bool held = false;
        for (int i = 0; info->scan_dir_array[i] != nullptr && !held; i++) {
            const char *entry = info->scan_dir_array[i];
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] (%d)scan_dir_array: [%s]", id, i, entry);
            if (strchr(entry, '*') != nullptr) {
                SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] scan_dir_array %s has wildcard, ignore.", id,
                             entry);
                continue;
            }
            compared = true;
            if (cmp_path(io_priv, result, entry, SCTRL_CMP_FOLDER) == 0) {
                SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN/%X] scan_dir_array  FOUND: %s continue to check!",
                             id, entry);
                held = true;
            }
        }
        if (compared && !held) {
            SCANCTRL_LOG(KESP_LOG_INFO, "[SCAN/%X] Not in the scan_dir_array [%s]", id, folder);
            return 6;
        }
    }

    if (!stream) {
        if (info->extlist_ProcessExclude != nullptr &&
            ext_in_list(info, info->extlist_ProcessExclude, "extlist_ProcessExclude_array:", ext)) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "extlist_ProcessExclude  FOUND: ", ext);
            return 5;
        }
        if (info->extlist_ProcessBlock != nullptr &&
            ext_in_list(info, info->extlist_ProcessBlock, "extlist_ProcessBlock_array:", ext)) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "extlist_ProcessBlock  FOUND: ", ext);
            return 9;
        }
    }

    int rc = wildcard_matching(io_priv, target, folder, info, result);
    if (rc != 0)
        return rc;

    for (int i = 0; info->exception_file_list != nullptr && info->exception_file_list[i] != nullptr;
         i++) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", "exception_file_list_array:", i,
                     info->exception_file_list[i]);
        if (cmp_path(io_priv, result, info->exception_file_list[i], SCTRL_CMP_FILE) == 0) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "exception_file_list  FOUND: ", target);
            return 7;
        }
    }

    for (int i = 0; info->exception_dir_list != nullptr && info->exception_dir_list[i] != nullptr;
         i++) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%d)[%s]", "exception_dir_list_array:", i,
                     info->exception_dir_list[i]);
        if (cmp_path(io_priv, result, info->exception_dir_list[i], SCTRL_CMP_FOLDER) == 0) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "exception_dir_list  FOUND: ", folder);
            return 6;
        }
    }

    if (stream)
        return 0;

    if (info->extlist_Process != nullptr) {
        if (ext_in_list(info, info->extlist_Process, "extlist_Process_array:", ext)) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%s", "extlist_Process_array  FOUND: ", ext);
            return 0;
        }
        return 5;
    }
    return 0;
}

int scanctrl_mime_type_matching(const char *mime_type, gchar **patterns)
{
    if (mime_type == nullptr || patterns == nullptr)
        return 0;
    for (int i = 0; patterns[i] != nullptr; i++) {
        if (match_wildcard_utf8(patterns[i], mime_type) == 1)
            return 1;
    }
    return 0;
}

const char *scanctrl_get_fname_offset(const char *path, int *last_separator, int *last_dot,
                                      int *last_colon)
{
    if (path == nullptr)
        return nullptr;
    const char *p = path;
    for (; *p != '\0'; p++) {
        int position = static_cast<int>(p - path) + 1;
        if (is_separator(*p)) {
            if (last_separator != nullptr)
                *last_separator = position;
        } else if (*p == '.') {
            if (last_dot != nullptr)
                *last_dot = position;
        } else if (*p == ':') {
            if (last_colon != nullptr)
                *last_colon = position;
        }
    }
    return p;
}

}  // extern "C"
