/* The engine unit: so far the object-info nodes of a scan result and the extension
 * lists of the data-type table.
 *
 * Object info: the engine's data type (major, minor) of the scanned file or of an archive
 * member is looked up in the data-type table in effect (the first row whose major is equal
 * and whose minor is equal or -1; without one, the first row's MIME type). With an
 * extension and a mismatch flag the node also tells whether the extension fits the type:
 * a row with a list of expected extensions decides by that list; a row without one ("*")
 * walks the table for rows that list the extension, and the last such row seen before the
 * walk stops decides (a row of the file's own type clears the flag and ends the walk, any
 * other row sets it). */
#define SCANCTRL_LOG_SRC "scanctrl_am_engine"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* Buffer of the framed extension ";ext;": at most 61 characters of the extension. */
constexpr size_t kFramedExtSize = 64;
/* A list of any extension. */
const char kAnyExtension[] = "*";

bool row_fits(const scanctrl_dt_row *row, int32_t major, int32_t minor)
{
    return row->major == major && (row->minor == minor || row->minor == -1);
}

const scanctrl_dt_row *find_row(int32_t major, int32_t minor)
{
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        if (row_fits(&DataTypeTable[i], major, minor))
            return &DataTypeTable[i];
    }
    return nullptr;
}

/* The mismatch test of an extension against the row found for (major, minor). */
void test_extension(const scanctrl_dt_row *found, int32_t major, int32_t minor, const char *ext,
                    int *mismatch)
{
    if (strcmp(found->ext_expected, kAnyExtension) != 0) {
        if (!am_engine_ext_in_list(found->ext_expected, ext))
            *mismatch = 1;
        return;
    }
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        const scanctrl_dt_row *row = &DataTypeTable[i];
        if (!am_engine_ext_in_list(row->ext_list, ext))
            continue;
        if (row_fits(row, major, minor)) {
            *mismatch = 0;
            return;
        }
        *mismatch = 1;
    }
}

char *copy_text(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

}  // namespace

extern "C" {

int am_engine_ext_in_list(const char *list, const char *ext)
{
    if (list == nullptr || ext == nullptr)
        return 0;
    char framed[kFramedExtSize];
    size_t length = strnlen(ext, kFramedExtSize - 3);
    framed[0] = ';';
    for (size_t i = 0; i < length; i++)
        framed[i + 1] = g_ascii_tolower(ext[i]);
    framed[length + 1] = ';';
    framed[length + 2] = '\0';
    return strstr(list, framed) != nullptr ? 1 : 0;
}

kesp_scan_object_info *sctrl_scan_add_object_info(kesp_scan_result *result, const char *name,
                                                  const char *ext, int32_t major, int32_t minor,
                                                  int *mismatch)
{
    if (result == nullptr)
        return nullptr;
    if (static_cast<int64_t>(result->object_count) >= sctrl_object_info_count)
        return nullptr;
    auto *node = static_cast<kesp_scan_object_info *>(calloc(1, sizeof(kesp_scan_object_info)));
    if (node == nullptr)
        return nullptr;
    node->major_type = static_cast<uint32_t>(major);
    node->minor_type = static_cast<uint32_t>(minor);

    const scanctrl_dt_row *found = find_row(major, minor);
    const char *mime = nullptr;
    int flag = mismatch != nullptr ? *mismatch : 0;
    if (found != nullptr) {
        mime = found->mime_type;
        if (ext != nullptr && mismatch != nullptr)
            test_extension(found, major, minor, ext, &flag);
    } else if (g_ulNumOfDtTable > 0) {
        mime = DataTypeTable[0].mime_type;
    }

    bool copied = true;
    if (name != nullptr)
        copied = asprintf(&node->name, "(%s)", name) >= 0;
    if (!copied)
        node->name = nullptr;
    node->mime_type = copy_text(mime);
    node->file_ext = copy_text(ext);
    if (!copied || (mime != nullptr && node->mime_type == nullptr) ||
        (ext != nullptr && node->file_ext == nullptr)) {
        free(node->name);
        free(node->mime_type);
        free(node->file_ext);
        free(node);
        return nullptr;
    }

    if (mismatch != nullptr)
        *mismatch = flag;
    if (result->object_last != nullptr)
        result->object_last->next = node;
    else
        result->object_first = node;
    result->object_last = node;
    result->object_count++;
    return node;
}

}  // extern "C"
