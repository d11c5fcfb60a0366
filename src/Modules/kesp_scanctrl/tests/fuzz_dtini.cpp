/* Fuzz body for the data-type table's override reader: any file either leaves the
 * built-in rows or a table of at least those rows with every text set, and the dump of
 * that table reads back to the same table. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"

namespace {

struct Row {
    int32_t major, minor;
    std::string mime, expected, list;
    bool operator==(const Row &o) const
    {
        return major == o.major && minor == o.minor && mime == o.mime && expected == o.expected &&
               list == o.list;
    }
};

std::vector<Row> Snapshot()
{
    std::vector<Row> rows;
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        const scanctrl_dt_row &r = DataTypeTable[i];
        if (r.mime_type == nullptr || r.ext_expected == nullptr || r.ext_list == nullptr)
            abort();
        rows.push_back({r.major, r.minor, r.mime_type, r.ext_expected, r.ext_list});
    }
    return rows;
}

/* A scratch file of this process, made once. */
std::string ScratchFile(const char *name)
{
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanctrl_fuzz_" +
                       std::to_string(getpid()) + "_" + name;
    return path;
}

}  // namespace

int FuzzDtIni(const uint8_t *data, size_t size)
{
    static const std::string input = ScratchFile("dt.ini");
    static const std::string dump = ScratchFile("dt_cvdt.dbg");
    FILE *file = fopen(input.c_str(), "wb");
    if (file == nullptr)
        return 0;
    if (size > 0 && fwrite(data, 1, size, file) != size) {
        fclose(file);
        return 0;
    }
    if (fclose(file) != 0)
        return 0;

    InitDataTypeTable(input.c_str());
    if (g_ulNumOfDtTable < 220)
        abort();
    std::vector<Row> first = Snapshot();
    DumpDataTypeTable(dump.c_str());
    InitDataTypeTable(dump.c_str());
    if (Snapshot() != first)
        abort();
    ResetDataTypeTable(nullptr);
    unlink(input.c_str());
    unlink(dump.c_str());
    return 0;
}
