/* libFuzzer entry for the quorel list reader (body in fuzz_quorel.cpp). The engine's
 * loader is answered here: the record it is given must be the reading of the file that
 * the layout calls for, entry by entry. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "brenic/brenic.h"
#include "fuzz_targets.h"

namespace {

uint32_t Be32(const std::string &in, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(in[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(in[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(in[at + 3]));
}

}  // namespace

extern "C" int KXLoadQuorelList(KXHANDLE, uint32_t size, const void *record)
{
    const std::string &in = QuorelFuzzInput();
    KXQUORELHEADER header;
    if (size < sizeof(header) || in.size() < 4)
        abort();
    memcpy(&header, record, sizeof(header));
    uint32_t count = Be32(in, 0);
    if (header.qh_HeaderSize != sizeof(header) || header.qh_Version != 1 ||
        header.qh_SourceType != KX_QUOREL_CDF || header.qh_Count != count ||
        size != sizeof(header) + static_cast<uint64_t>(count) * sizeof(KXQUORELENTRY))
        abort();
    const auto *entries = reinterpret_cast<const KXQUORELENTRY *>(
        static_cast<const uint8_t *>(record) + sizeof(header));
    for (uint32_t i = 0; i < count; i++) {
        KXQUORELENTRY expected;
        memset(&expected, 0, sizeof(expected));
        size_t at = 4 + static_cast<size_t>(i) * 64;
        if (at + 64 <= in.size()) {
            expected.qe_FilterCrc = Be32(in, at);
            memcpy(expected.qe_Sha1, in.data() + at + 24, 20);
            expected.qe_Action = Be32(in, at + 8);
            memcpy(expected.qe_VirusName, in.data() + at + 44, 17);
        }
        if (memcmp(&expected, &entries[i], sizeof(expected)) != 0)
            abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int engine;
    return FuzzQuorelList(data, size, &engine);
}
