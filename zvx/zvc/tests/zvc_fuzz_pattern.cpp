/* Fuzz body for pattern strings and the tag automata: the input is cut at NUL bytes
 * into at most 64 pattern texts; the first byte of each chooses its tag (low four
 * bits) and whether its entry says "offset given" (bit 4), the rest is the text. Every
 * text is parsed as a rule's pattern, then the back end builds the automata. The
 * run's end is recorded, not taken; the sanitizers watch every array. The libFuzzer
 * entry is in zvc_fuzz_pattern_main.cpp; the unit tests call this body directly. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"

namespace {

void keep_going(int) {}

} // namespace

extern "C" int zvc_fuzz_pattern(const uint8_t *data, size_t size)
{
    using namespace zvc;
    if (size > 1 << 16)
        return 0;
    zvc_exit_hook = keep_going;
    const int saved_stdout = zvc_stdout;
    zvc_stdout = 0;
    release_parse_state();
    pinfo = parse_info();
    pinfo.directory = static_cast<uint8_t *>(calloc(1, zvx::kPatternDirSize));
    if (pinfo.directory == nullptr)
        abort();
    const zvx::rec pd(pinfo.directory, zvx::kPatternDirSize);
    uint8_t *area = nullptr;
    int32_t length = 0;
    const uint8_t first = 28;
    addstrn(&area, &length, &first, 1);
    pd.set_ptr(zvx::pd::kStrings, area);
    pd.set_i32(zvx::pd::kStringLength, length);

    FILE *quiet = fopen("/dev/null", "w");
    FILE *saved_stderr = stderr;
    if (quiet != nullptr)
        stderr = quiet;
    size_t at = 0;
    for (int n = 0; n < 64 && at < size; n++) {
        const uint8_t *end = static_cast<const uint8_t *>(memchr(data + at, 0, size - at));
        const size_t stop = end != nullptr ? static_cast<size_t>(end - data) : size;
        if (stop > at) {
            const uint8_t choice = data[at];
            pinfo.current_tag = choice & 15;
            uint8_t *entry = current_pattern(&pinfo);
            if (entry == nullptr)
                abort();
            /* the text goes into the string area first, as a rule puts it there */
            zvx::st32(entry + 4, static_cast<uint32_t>(pd.i32(zvx::pd::kStringLength)));
            uint8_t *strings = pd.ptr(zvx::pd::kStrings);
            int32_t used = pd.i32(zvx::pd::kStringLength);
            addstrn(&strings, &used, data + at + 1, static_cast<int>(stop - at - 1));
            pd.set_ptr(zvx::pd::kStrings, strings);
            pd.set_i32(zvx::pd::kStringLength, used);
            zvx::st64(entry + 24, (choice & 16) ? 1ull << 39 : 0);
            zvx::st16(entry + 12, 3);
            entry[2] = choice;
            pinfo.errors = 0;
            const int rc = parsepat(&pinfo, reinterpret_cast<const char *>(data + at + 1), static_cast<int>(stop - at - 1), 0, 0);
            if (rc >= 0)
                pinfo.tags[pinfo.current_tag].patterns.count++;
        }
        at = stop + 1;
    }
    pinfo.errors = 0;
    build_automata(&pinfo);
    if (quiet != nullptr) {
        stderr = saved_stderr;
        fclose(quiet);
    }

    for (int j = 0; j < kMaxTags; j++) {
        const zvx::rec a(pinfo.directory + zvx::pd::kAutomata + static_cast<size_t>(j) * zvx::kAutomatonSize,
                         zvx::kAutomatonSize);
        for (size_t off : zvx::ac::kSlots)
            free(a.ptr(off));
    }
    free(pd.ptr(zvx::pd::kStrings));
    free(pinfo.directory);
    pinfo.directory = nullptr;
    release_parse_state();
    pinfo = parse_info();
    zvc_stdout = saved_stdout;
    return 0;
}
