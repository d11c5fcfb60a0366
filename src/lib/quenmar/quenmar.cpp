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
 * Speed: at the resume point a run of mismatches only moves the text on, so the
 * text is scanned straight for the literal behind the '*' (strchr when the literal
 * has no case). Units are folded only when they differ and both could be letters. */
#include "quenmar/quenmar.h"

#include <ctype.h>
#include <string.h>
#include <wctype.h>

namespace {

constexpr unsigned kStar = '*';
constexpr unsigned kAnyOne = '?';
constexpr unsigned kDirSep = '/';

// ASCII digits, punctuation, blanks and controls fold to themselves in every locale
// (they may not belong to the upper or lower class), and no other unit folds onto
// them: a pair where one of them is such a unit is equal only when raw equal.
inline bool is_caseless_ascii(unsigned u)
{
    const unsigned lower = u | 0x20u;
    return u < 0x80u && !(lower >= 'a' && lower <= 'z');
}

inline unsigned fold(unsigned char u) { return static_cast<unsigned>(toupper(u)); }
inline unsigned fold(uint16_t u) { return static_cast<unsigned>(towupper(static_cast<wint_t>(u))); }

template <typename Unit>
inline bool same(Unit p, Unit t)
{
    if (p == t)
        return true;
    if (is_caseless_ascii(p) || is_caseless_ascii(t))
        return false;
    return fold(p) == fold(t);
}

// The first unit from t on that equals the literal lit, or the terminating NUL.
template <typename Unit>
const Unit *scan_for(Unit lit, const Unit *t)
{
    if (is_caseless_ascii(lit)) {
        while (*t != 0 && *t != lit)
            ++t;
        return t;
    }
    const unsigned lit_folded = fold(lit);
    for (; *t != 0; ++t) {
        if (*t == lit || (!is_caseless_ascii(*t) && fold(*t) == lit_folded))
            break;
    }
    return t;
}

template <>
const unsigned char *scan_for(unsigned char lit, const unsigned char *t)
{
    if (is_caseless_ascii(lit)) {
        const char *s = reinterpret_cast<const char *>(t);
        const char *hit = strchr(s, lit);
        return reinterpret_cast<const unsigned char *>(hit != nullptr ? hit : s + strlen(s));
    }
    // A letter: a caseless unit folds to itself, never to the literal's fold, so
    // comparing folds alone decides (toupper is a table lookup here).
    const unsigned lit_folded = fold(lit);
    while (*t != 0 && fold(*t) != lit_folded)
        ++t;
    return t;
}

template <typename Unit>
int match_units(const Unit *p, const Unit *t)
{
    // Leading stretch: a NUL in the pattern is an ordinary unit here, so a pattern
    // that runs out while text is left fails.
    while (*t != 0 && *p != kStar) {
        if (*p != kAnyOne && !same(*p, *t))
            return 0;
        ++p;
        ++t;
    }

    // Main stretch (reached only at a '*' with text left).
    const Unit *resume_p = nullptr;
    const Unit *resume_t = nullptr;
    while (*t != 0) {
        // At the resume point the retry position is always T + 1, so mismatches
        // against a literal only move T on: skip to the next unit equal to it.
        if (p == resume_p && *p != kStar && *p != kAnyOne) {
            t = scan_for(*p, t);
            if (*t == 0)
                break;
            resume_t = t + 1;
        }
        if (*p == kStar) {
            ++p;
            if (*p == 0)
                return 1;
            resume_p = p;
            resume_t = t + 1;
        } else if (same(*p, *t)) {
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
    return match_units(reinterpret_cast<const unsigned char *>(pattern),
                       reinterpret_cast<const unsigned char *>(text));
}

extern "C" int match_wildcard_string(const uint16_t *pattern, const uint16_t *text)
{
    if (pattern == nullptr || text == nullptr)
        return 0;
    return match_units(pattern, text);
}
