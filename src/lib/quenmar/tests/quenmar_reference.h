/* A plain reference for the wildcard matcher, shared by its unit tests and its fuzz
 * check: full glob semantics by dynamic programming, slow and obviously right. */
#ifndef QUENMAR_REFERENCE_H
#define QUENMAR_REFERENCE_H

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <wctype.h>

#include <string>
#include <vector>

namespace quenmar_ref {

using u16string = std::basic_string<uint16_t>;

inline unsigned fold(char c) { return static_cast<unsigned>(toupper(static_cast<unsigned char>(c))); }
inline unsigned fold(uint16_t c) { return static_cast<unsigned>(towupper(c)); }

// Reference: full glob semantics by dynamic programming ('*' any run, '?' one unit,
// units equal when folded equal). The directory-prefix rule, which only acts after
// the first '*', is the same as matching the pattern's trailing '/' followed by '*'.
template <typename S>
inline bool glob(const S &p, const S &t)
{
    const size_t n = p.size(), m = t.size(), w = m + 1;
    // ok[i * w + j]: p[i..] matches t[j..]
    static thread_local std::vector<char> ok;
    ok.assign((n + 1) * w, 0);
    ok[n * w + m] = 1;
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m + 1; j-- > 0;) {
            if (p[i] == '*')
                ok[i * w + j] = ok[(i + 1) * w + j] || (j < m && ok[i * w + j + 1]);
            else if (j < m && (p[i] == '?' || fold(p[i]) == fold(t[j])))
                ok[i * w + j] = ok[(i + 1) * w + j + 1];
        }
    }
    return ok[0] != 0;
}

template <typename S>
inline int reference(const S &p, const S &t)
{
    const size_t star = p.find(static_cast<typename S::value_type>('*'));
    if (!p.empty() && p.back() == '/' && star != S::npos && star + 1 < p.size()) {
        S dir = p;
        dir.push_back('*');
        return glob(dir, t) ? 1 : 0;
    }
    return glob(p, t) ? 1 : 0;
}

}  // namespace quenmar_ref

#endif
