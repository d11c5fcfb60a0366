/* Plain reference readings of the text toolkit for the unit tests and the fuzz target:
 * slow, obvious loops over the same inputs. */
#ifndef SCANCTRL_TEXT_REFERENCE_H
#define SCANCTRL_TEXT_REFERENCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace textref {

/* ASCII text written in a mode: one byte, or one 16-bit unit in the mode's order. */
inline std::string InMode(const std::string &ascii, int mode)
{
    if (mode == 0)
        return ascii;
    std::string out;
    for (unsigned char c : ascii) {
        if (mode == 1) {
            out += static_cast<char>(c);
            out += '\0';
        } else {
            out += '\0';
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* The text with each ASCII letter character lowered (in 16-bit modes a unit whose high
 * byte is 0); a trailing odd byte of a 16-bit text is dropped. */
inline std::string Lowered(const std::string &text, int mode)
{
    std::string out = text;
    if (mode == 0) {
        for (char &c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c | 0x20);
        }
        return out;
    }
    out.resize(out.size() & ~static_cast<size_t>(1));
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        size_t low = mode == 1 ? i : i + 1;
        size_t high = mode == 1 ? i + 1 : i;
        if (out[high] == 0 && out[low] >= 'A' && out[low] <= 'Z')
            out[low] = static_cast<char>(out[low] | 0x20);
    }
    return out;
}

/* Reading of a group match over plain keywords (already in the text's mode and lowered
 * when the case is ignored): 1 none, 0 with an index a keyword, 0 with -1 undecided. */
inline int GroupMatch(const std::vector<std::string> &keys, const std::string &text, bool final,
                      int *which)
{
    size_t min_size = SIZE_MAX;
    for (const auto &k : keys)
        min_size = k.size() < min_size ? k.size() : min_size;
    *which = -1;
    if (text.size() < min_size)
        return 0;
    int full = -1;
    bool partial = false;
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string &k = keys[i];
        if (k.size() <= text.size()) {
            if (text.compare(0, k.size(), k) == 0 &&
                (full < 0 || k.size() > keys[static_cast<size_t>(full)].size()))
                full = static_cast<int>(i);
        } else if (k.compare(0, text.size(), text) == 0) {
            partial = true;
        }
    }
    if (partial) {
        *which = final ? full : -1;
        return 0;
    }
    *which = full;
    return full >= 0 ? 0 : 1;
}

}  // namespace textref

#endif
