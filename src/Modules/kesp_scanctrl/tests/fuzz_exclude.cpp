/* Fuzz body for the exclusion test. The input is a header of six bytes and lines:
 *   byte 0   bits 0-1 volume_type, bit 2 extensions as patterns (engine_value 2),
 *            bit 3 scan_origin 1, bits 4-5 profile, bit 6 a get_volume_name callback,
 *            bit 7 volume_name_known
 *   1-4      volume_offset, little-endian (any value, negative ones included)
 *   5        the callback's drive letter; 0 makes it fail
 *   then     the target, and one line per list in the order scan folders, excluded,
 *            blocked extensions, excluded files, excluded folders, process wildcards,
 *            included extensions, with entries separated by '|' (an empty line: no
 *            list); the last line is the process name.
 * Properties: a code of the documented set; a target of the length limit or more gives
 * 0 and no extension; an extension is a dot-less tail of the target; the volume offset
 * is never changed. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"

namespace {

const size_t kHeader = 6;
char g_letter;

int FuzzVolumeName(void *, char *name, uint32_t *size, uint32_t *)
{
    if (g_letter == 0 || *size < 3)
        return -1;
    name[0] = g_letter;
    name[1] = ':';
    name[2] = '\0';
    return 0;
}

gchar **Vector(const std::string &line)
{
    if (line.empty())
        return nullptr;
    return g_strsplit(line.c_str(), "|", -1);
}

}  // namespace

int FuzzExclude(const uint8_t *data, size_t size)
{
    if (size < kHeader)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + kHeader), size - kHeader);
    text = text.substr(0, strlen(text.c_str()));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.resize(9);

    scanctrl_am_config_info_t info;
    memset(&info, 0, sizeof(info));
    info.extlist_match_flags = (data[0] & 0x4) != 0 ? 2 : 1;
    gchar **const vectors[] = {
        info.scan_dir_array = Vector(lines[1]),
        info.extlist_ProcessExclude = Vector(lines[2]),
        info.extlist_ProcessBlock = Vector(lines[3]),
        info.exception_file_list = Vector(lines[4]),
        info.exception_dir_list = Vector(lines[5]),
        info.exception_proc_list_array_wildcard = Vector(lines[6]),
        info.extlist_Process = Vector(lines[7]),
    };

    kesp_scan_result result;
    memset(&result, 0, sizeof(result));
    std::string target = lines[0];
    std::string process = lines[8];
    result.target = &target[0];
    result.proc_img_path = process.empty() ? nullptr : &process[0];
    result.volume_type = data[0] & 0x3;
    result.scan_origin = (data[0] & 0x8) != 0 ? 1 : 0;
    result.profile_type = (data[0] >> 4) & 0x3;
    if ((data[0] & 0x40) != 0)
        result.get_volume_name = FuzzVolumeName;
    if ((data[0] & 0x80) != 0) {
        result.volume_name_known = 1;
        result.volume_name[0] = 'C';
    }
    uint32_t offset = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                      static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    result.volume_offset = offset;
    g_letter = static_cast<char>(data[5]);

    int rc = file_in_exclude_table(nullptr, &info, &result);
    switch (rc) {
    case 0: case 5: case 6: case 7: case 9: case 15: break;
    default: abort();
    }
    if (target.size() >= SCTRL_EXCLUDE_PATH_MAX && (rc != 0 || result.file_ext != nullptr))
        abort();
    if (result.file_ext != nullptr) {
        size_t n = strlen(result.file_ext);
        if (n >= target.size() || strchr(result.file_ext, '/') != nullptr ||
            strchr(result.file_ext, '\\') != nullptr || strchr(result.file_ext, '.') != nullptr ||
            target.find(std::string(".") + result.file_ext) == std::string::npos)
            abort();
    }
    if (result.volume_offset != offset)
        abort();

    free(result.file_ext);
    for (gchar **vector : vectors)
        g_strfreev(vector);
    return 0;
}
