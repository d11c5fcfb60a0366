/* Fuzz body: the first byte picks the list field of an AM configuration, the rest is its
 * text (read up to its first NUL). The items must be those of the plain reading (split
 * at ",", empty items dropped), the filter must hold them in the chosen list, and a text
 * without items must fail the filter. */
#include "fuzz_rtconfig.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "amscan_rtconfig.h"

namespace {

std::vector<std::string> Reference(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

}  // namespace

int FuzzRtconfig(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int field = data[0] % 5;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, strlen(text.c_str()));
    const std::vector<std::string> expected = Reference(text);

    int32_t count = -1;
    char **list = rtconfig_copy_string_list(text.c_str(), &count);
    if ((list == nullptr) != expected.empty() || count != static_cast<int32_t>(expected.size()))
        abort();
    for (int32_t i = 0; i < count; ++i) {
        if (expected[static_cast<size_t>(i)] != list[i])
            abort();
    }
    rtconfig_free_string_list(list, count);

    kesp_am_config am;
    memset(&am, 0, sizeof(am));
    char *texts[5] = {};
    texts[field] = const_cast<char *>(text.c_str());
    am.scan_dir_list = texts[0];
    am.exception_dir_list = texts[1];
    am.exception_proc_list = texts[2];
    am.extlist_Process = texts[3];
    am.extlist_ProcessExclude = texts[4];
    kesp_rtscan_filter *filter = rtconfig_generate_filter(&am);
    if ((filter == nullptr) != expected.empty())
        abort();
    if (filter != nullptr) {
        const int32_t counts[5] = {filter->nr_include_dir, filter->nr_exclude_dir,
                                   filter->nr_exclude_proc, filter->nr_include_ext,
                                   filter->nr_exclude_ext};
        for (int i = 0; i < 5; ++i) {
            if (counts[i] != (i == field ? static_cast<int32_t>(expected.size()) : 0))
                abort();
        }
    }
    rtconfig_free_filter(filter);
    return 0;
}
