/* Wildcard matcher.
 *
 * One forward pass with a single resume point, the classic greedy scheme for '*':
 *  1. leading stretch: units up to the first '*' must match one for one;
 *  2. main stretch: each '*' records a resume point (the pattern position behind it
 *     and the next text position to retry from); a mismatch goes back to that point
 *     and retries one text unit further on. Only the last '*' matters, because any
 *     match that an earlier '*' could absorb is also reachable from the later one;
 *  3. tail: once the text is used up, only '*'s may remain in the pattern.
 * Nothing is allocated and nothing is copied. Patterns with many '*' stay linear in
 * the text length for each stretch between stars; the worst case is the product of
 * the two lengths (a long literal tail after the last '*').
 *
 * Units are compared raw first and folded only when they differ, so the common case
 * costs no call into the locale tables. */
#include "quenmar.h"

#include <ctype.h>
#include <wctype.h>

namespace {

constexpr unsigned kStar = '*';
constexpr unsigned kAnyOne = '?';
constexpr unsigned kDirSep = '/';

struct ByteUnits {
    using unit = unsigned char;
    static bool same(unit a, unit b)
    {
        return a == b || toupper(a) == toupper(b);
    }
};

struct WideUnits {
    using unit = uint16_t;
    static bool same(unit a, unit b)
    {
        return a == b || towupper(static_cast<wint_t>(a)) == towupper(static_cast<wint_t>(b));
    }
};

template <typename U>
int match_units(const typename U::unit *p, const typename U::unit *t)
{
    // Leading stretch: a NUL in the pattern is an ordinary unit here, so a pattern
    // that runs out while text is left fails.
    while (*t != 0 && *p != kStar) {
        if (*p != kAnyOne && !U::same(*p, *t))
            return 0;
        ++p;
        ++t;
    }

    // Main stretch (reached only at a '*' with text left).
    const typename U::unit *resume_p = nullptr;
    const typename U::unit *resume_t = nullptr;
    while (*t != 0) {
        if (*p == kStar) {
            ++p;
            if (*p == 0)
                return 1;
            resume_p = p;
            resume_t = t + 1;
        } else if (U::same(*p, *t)) {
            // Directory-prefix rule: a trailing '/' matched after a '*' accepts
            // whatever follows in the text.
            if (*p == kDirSep && p[1] == 0)
                return 1;
            ++p;
            ++t;
        } else if (*p == kAnyOne) {
            ++p;
            ++t;
        } else {
            p = resume_p;
            t = resume_t;
            ++resume_t;
        }
    }

    // Tail.
    while (*p == kStar)
        ++p;
    return *p == 0 ? 1 : 0;
}

} // namespace

extern "C" int match_wildcard_utf8(const char *pattern, const char *text)
{
    if (pattern == nullptr || text == nullptr)
        return 0;
    return match_units<ByteUnits>(reinterpret_cast<const unsigned char *>(pattern),
                                  reinterpret_cast<const unsigned char *>(text));
}

extern "C" int match_wildcard_string(const uint16_t *pattern, const uint16_t *text)
{
    if (pattern == nullptr || text == nullptr)
        return 0;
    return match_units<WideUnits>(pattern, text);
}
