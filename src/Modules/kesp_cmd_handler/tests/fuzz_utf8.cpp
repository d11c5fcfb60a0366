/* The lossy UTF-8 decoder against the C library's converter of the C.UTF-8 locale: both
 * turn a byte that starts an invalid or incomplete sequence into '?' and go on with the
 * next byte; the decoder also refuses code points above U+10FFFF, which the C library
 * would pass. The stored form of a text (bad bytes as '?') is valid UTF-8 that reads
 * the same. */
#include "fuzz_utf8.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "cmdh_utf8.h"

namespace {

std::wstring Reference(const char *text, size_t length)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) {
        fprintf(stderr, "no C.UTF-8 locale\n");
        abort();
    }
    locale_t previous = uselocale(utf8);
    std::wstring out;
    size_t at = 0;
    while (at < length) {
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        wchar_t c = 0;
        size_t used = mbrtowc(&c, text + at, length - at, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) ||
            static_cast<uint32_t>(c) > 0x10FFFF) {
            out.push_back(L'?');
            ++at;
        } else {
            out.push_back(c);
            at += used == 0 ? 1 : used; /* 0: the NUL character */
        }
    }
    uselocale(previous);
    return out;
}

/* Whether the C.UTF-8 converter reads all of text as characters of U+10FFFF at most. */
bool AllValid(const std::string &text)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t previous = uselocale(utf8);
    bool valid = true;
    size_t at = 0;
    while (valid && at < text.size()) {
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        wchar_t c = 0;
        size_t used = mbrtowc(&c, text.data() + at, text.size() - at, &state);
        valid = used != static_cast<size_t>(-1) && used != static_cast<size_t>(-2) &&
                static_cast<uint32_t>(c) <= 0x10FFFF;
        at += used == 0 ? 1 : used;
    }
    uselocale(previous);
    return valid;
}

} // namespace

int FuzzUtf8(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::wstring got = cmdh_utf8_to_wide(text, size);
    std::wstring want = Reference(text, size);
    if (got != want) {
        fprintf(stderr, "decoder and C.UTF-8 differ on %zu bytes\n", size);
        abort();
    }
    if (got.size() > size)
        abort();
    /* The stored form of a text: as long as the text, valid UTF-8, and read the same. */
    std::string valid = cmdh_utf8_valid(text, size);
    if (valid.size() != size || Reference(valid.data(), valid.size()) != want ||
        !AllValid(valid)) {
        fprintf(stderr, "the stored form of %zu bytes is not what they read as\n", size);
        abort();
    }
    return 0;
}
