/* Fuzz body for the list-text splitter: its items are those of the reference reading
 * (split_reference.h), and a text it refuses is one the reference refuses. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"
#include "split_reference.h"

int FuzzStrsplit(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool allow_blank = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, strlen(text.c_str())); /* the splitter reads a C text */
    gchar **items = am_config_strsplit(text.c_str(), allow_blank ? 1 : 0);
    auto expected = ReferenceSplit(text, allow_blank);
    if ((items == nullptr) != !expected.has_value())
        abort();
    if (items != nullptr) {
        size_t n = 0;
        for (; items[n] != nullptr; n++) {
            if (n >= expected->size() || (*expected)[n] != items[n])
                abort();
        }
        if (n != expected->size())
            abort();
    }
    g_strfreev(items);
    return 0;
}
