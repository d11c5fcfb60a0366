/* Fuzz target of the host part's small text readers: the stored-settings lines, the
 * pid-file text, the line escape and the archive entry-name check. The first byte
 * picks the key the settings reader looks for. */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fs_util.h"
#include "zip_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    static const char *const kKeys[] = {"zva_version_new", "a", "", "key with blank"};
    std::string key = size > 0 ? kKeys[data[0] % 4] : "a";
    std::string value;
    if (ZvaCore::FindSetting(text, key, value) && value.find('\n') != std::string::npos)
        abort(); /* a value never spans lines */
    pid_t pid = ZvaCore::ParsePid(text);
    if (pid < 0)
        abort();
    std::string escaped = ZvaCore::EscapeLine(text);
    if (escaped.find('\n') != std::string::npos || escaped.find('\r') != std::string::npos)
        abort();
    std::string relative;
    const char *reason = nullptr;
    if (ZvaCore::NormalizeEntryName(text, relative, reason)) {
        if (relative.empty() || relative[0] == '/' || relative == ".." ||
            relative.compare(0, 3, "../") == 0 || relative.find("/../") != std::string::npos ||
            (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "/..") == 0))
            abort();
    }
    return 0;
}
