/* Fuzz body for the quorel list reader: any file either loads nothing with the result its
 * count calls for, or hands the engine a record whose size fits its count. The libFuzzer
 * entry (fuzz_quorel_main.cpp) answers for the engine and compares every entry with its
 * own reading of the file; the unit tests replay the corpus against the stand-in engine,
 * which refuses a record shorter than its count. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"

namespace {

std::string &Input()
{
    static std::string input;
    return input;
}

const std::string &ScratchPath()
{
    static const std::string path = [] {
        const char *tmp = getenv("TMPDIR");
        return std::string(tmp != nullptr ? tmp : "/tmp") + "/scanctrl_fuzz_" +
               std::to_string(getpid()) + "_QuorelListCDF.dat";
    }();
    return path;
}

}  // namespace

const std::string &QuorelFuzzInput() { return Input(); }

int FuzzQuorelList(const uint8_t *data, size_t size, void *engine)
{
    Input().assign(reinterpret_cast<const char *>(data), size);
    const std::string &path = ScratchPath();
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    if (size > 0 && fwrite(data, 1, size, file) != size) {
        fclose(file);
        return 0;
    }
    if (fclose(file) != 0)
        return 0;

    int rc = load_quorel_list(engine, path.c_str(), SCTRL_QUOREL_CDF);
    if (size < 4) {
        if (rc != 0) /* an end of file sets no error number */
            abort();
    } else {
        int32_t count = static_cast<int32_t>(static_cast<uint32_t>(data[0]) << 24 |
                                             static_cast<uint32_t>(data[1]) << 16 |
                                             static_cast<uint32_t>(data[2]) << 8 | data[3]);
        uint64_t most = (size - 4 + 63) / 64;
        bool refused = count < 0 || static_cast<uint64_t>(count) > most;
        if (refused ? rc != -EINVAL : rc != 0)
            abort();
    }
    unlink(path.c_str());
    return 0;
}
