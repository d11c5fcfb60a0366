/* Pattern files and the marker search.
 *
 * A pattern file is text, one item per line (LF or CRLF; '#' starts a comment line):
 *   BRENIC-PATTERN 1
 *   version <1 to 4294967295>
 *   sig <marker> <name> <level> <major type> <first action> <second action> [flag...]
 * marker "text:<bytes without blanks>" or "hex:<even number of hex digits>", 4 to 256
 * bytes; name 1 to 63 characters, major type 1 to 17, actions 0 to 255; flags
 * uncleanable, cloud, short, unscannable=<negative code>, error=<negative code>,
 * delay=<0 to 600000 ms>. The file of version v is named <prefix>NNN with
 * NNN = (v / 100) mod 1000.
 *
 * The search keys every marker by its first four bytes: a bit filter of 2^20 bits over a
 * hash of that key rejects almost every position with one load; the few that pass look
 * the key up in a hash table and compare the whole marker. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "brenic_internal.h"

namespace brenic {

/* A test's held file: long enough to outlast what a loaded machine takes to answer. */
const long kMaxDelayMs = 600000;

// Seventeen major-type names; the array bound fixes the count, so adding or removing a name means
// changing the 17 as well.
const char *const kStandardMajorTypes[17] = {
    "Joke", "Trojan", "Virus", "Test_Virus", "Spyware", "Packer", "Generic", "Other",
    "Active Content", "Blocked File Type", "CVE Exploit", "Heuristic File", "CDF_", "UDF_",
    "Drensk", "Drensk Adc", "Predictive Detection"};

namespace {

// Splits on spaces and tabs only, and runs of blanks give no empty words: "sig  a\tb" gives
// {"sig", "a", "b"}, and a line of blanks gives an empty vector.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Accepts only when strtol consumes the whole text and the value lies in [min, max]. "12x" stops
// at 'x' and fails, and an overflow fails through ERANGE. On failure *value is left untouched.
bool ParseLong(const std::string &text, long min, long max, long *value)
{
    if (text.empty())
        return false;
    // strtol sets errno only on a range error, so a value left over from an earlier call would
    // reject a valid number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Gives 0 to 15 for a hex digit in either case, and -1 for any other byte.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The prefix picks the form. "text:" keeps the bytes as written, and they hold no blanks because
// Words split on them. "hex:" takes two digits per byte, so "hex:0a0B0c0D" gives the bytes 10, 11,
// 12, 13. On failure *marker may hold a partial result, so the caller must discard it.
bool ParseMarker(const std::string &word, std::string *marker, std::string *error)
{
    // compare with a word shorter than the prefix just compares unequal, so short words need no
    // length check first.
    if (word.compare(0, 5, "text:") == 0) {
        *marker = word.substr(5);
    } else if (word.compare(0, 4, "hex:") == 0) {
        std::string hex = word.substr(4);
        if (hex.size() % 2 != 0) {
            *error = "odd number of hex digits";
            return false;
        }
        marker->clear();
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
            if (hi < 0 || lo < 0) {
                *error = "bad hex digit";
                return false;
            }
            marker->push_back((char)(hi * 16 + lo));
        }
    } else {
        *error = "marker without text: or hex:";
        return false;
    }
    // The bounds apply to the decoded bytes, not the text: a hex marker needs at least 8 digits
    // for the 4-byte minimum.
    if (marker->size() < kMinMarker || marker->size() > kMaxMarker) {
        *error = "marker length outside 4 to 256 bytes";
        return false;
    }
    return true;
}

// Rejects the space, control bytes and DEL, but lets bytes of 0x80 and above through. An empty
// text passes.
bool Printable(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7f)
            return false;
    return true;
}

// w[0] is the "sig" keyword, so the six fixed fields are w[1] to w[6] and any flags follow. sig is
// filled in place and left partly set on failure. A flag may repeat, and its last value wins. A
// flag whose value is out of range falls through to the "unknown or bad flag" error.
bool ParseSignature(const std::vector<std::string> &w, Signature *sig, std::string *error)
{
    if (w.size() < 7) {
        *error = "signature with fewer than 6 fields";
        return false;
    }
    if (!ParseMarker(w[1], &sig->marker, error))
        return false;
    sig->name = w[2];
    // The name must be shorter than the record's name field, so CopyName never has to cut it to
    // leave room for the terminator.
    if (sig->name.size() >= KX_VIRUS_NAME_SIZE || !Printable(sig->name)) {
        *error = "bad name";
        return false;
    }
    long v;
    // The level is range-checked to -100 to 100, and the major type is any printable word that
    // fits its field.
    if (!ParseLong(w[3], -100, 100, &v)) {
        *error = "bad level";
        return false;
    }
    sig->level = (int32_t)v;
    sig->major = w[4];
    if (sig->major.size() >= KX_MAJOR_TYPE_NAME_SIZE || !Printable(sig->major)) {
        *error = "bad major type";
        return false;
    }
    if (!ParseLong(w[5], 0, 255, &v)) {
        *error = "bad first action";
        return false;
    }
    sig->first_action = (uint16_t)v;
    if (!ParseLong(w[6], 0, 255, &v)) {
        *error = "bad second action";
        return false;
    }
    sig->second_action = (uint16_t)v;
    for (size_t i = 7; i < w.size(); ++i) {
        const std::string &f = w[i];
        if (f == "uncleanable") {
            sig->uncleanable = true;
        } else if (f == "cloud") {
            sig->cloud = true;
        } else if (f == "short") {
            sig->short_record = true;
        } else if (f.compare(0, 12, "unscannable=") == 0 &&
                   ParseLong(f.substr(12), -1000, -1, &v)) {
            sig->unscannable = (int32_t)v;
        } else if (f.compare(0, 6, "error=") == 0 && ParseLong(f.substr(6), -1000, -1, &v)) {
            sig->error = (int32_t)v;
        } else if (f.compare(0, 6, "delay=") == 0 && ParseLong(f.substr(6), 0, kMaxDelayMs, &v)) {
            sig->delay_ms = (uint32_t)v;
        } else {
            *error = "unknown or bad flag " + f;
            return false;
        }
    }
    return true;
}

} // namespace

// Splits on LF, drops one trailing CR and runs a three-state machine: the exact header line, then
// a version line, then "sig" lines. Blank and '#' lines are skipped only after the header.
// Signatures are appended to set->signatures without clearing it. With head_only it returns right
// after the version, reading no signatures. On failure it returns KXERR_PATTERN_FORMAT with a
// 1-based *error_line.
int ParsePattern(const char *text, size_t size, PatternSet *set, bool head_only,
                 size_t *error_line, std::string *error)
{
    size_t line_no = 0;
    size_t pos = 0;
    int state = 0; /* 0 header wanted, 1 version wanted, 2 signatures */
    std::string why;
    *error_line = 0;
    while (pos < size) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', size - pos));
        size_t end = nl != nullptr ? (size_t)(nl - text) : size;
        std::string line(text + pos, end - pos);
        // Past the last line without LF, pos goes to size + 1 and the loop ends. A final LF adds
        // no empty line.
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A std::string keeps embedded NULs, so without this check a NUL could hide inside a name
        // or be mistaken for a line's end later.
        if (line.find('\0') != std::string::npos) {
            why = "NUL byte";
            goto bad;
        }
        if (state == 0) {
            if (line != BRENIC_PATTERN_HEADER) {
                why = "no header line";
                goto bad;
            }
            state = 1;
            continue;
        }
        std::vector<std::string> w = Words(line);
        // w[0] is never empty because Words drops empty words, so reading w[0][0] is in range.
        if (w.empty() || w[0][0] == '#')
            continue;
        if (state == 1) {
            long v;
            if (w.size() != 2 || w[0] != "version" || !ParseLong(w[1], 1, 4294967295L, &v)) {
                why = "no version line";
                goto bad;
            }
            set->version = (uint32_t)v;
            state = 2;
            if (head_only)
                return 0;
            continue;
        }
        if (w[0] != "sig") {
            why = "unknown line";
            goto bad;
        }
        // Checked before parsing, so the error line is the first "sig" line past the cap.
        if (set->signatures.size() >= kMaxSignatures) {
            why = "too many signatures";
            goto bad;
        }
        Signature sig;
        if (!ParseSignature(w, &sig, &why))
            goto bad;
        set->signatures.push_back(std::move(sig));
    }
    if (state == 2)
        return 0;
    why = state == 0 ? "no header line" : "no version line";
    ++line_no;
bad:
    *error_line = line_no;
    if (error != nullptr)
        *error = why;
    return KXERR_PATTERN_FORMAT;
}

// Built once on first use, which is thread-safe under C++11 static initialisation. It is never
// freed, so the returned reference stays valid for the whole process. Bundle::Build and FindName
// add it only when at least one family is loaded.
const Signature &EicarSignature()
{
    static const Signature *eicar = [] {
        Signature *s = new Signature();
        /* Put together here so that this library holds no copy of the whole test file. */
        s->marker = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS" +
                    "-TEST-FILE!$H+H*";
        s->name = BRENIC_STANDIN_EICAR_NAME;
        s->level = 0;
        s->major = BRENIC_STANDIN_EICAR_MAJOR;
        s->first_action = 2;
        s->second_action = 4;
        s->uncleanable = true;
        return s;
    }();
    return *eicar;
}

namespace {

// 2^20 filter bits are held in (1 << 20) / 64 = 16384 words of 64 bits.
const uint32_t kFilterBits = 20;
/* Longest probe step, and the most keys the markers give together (a sparse filter). */
const size_t kMaxStep = 32;
const size_t kMaxKeys = 1u << 16;

// Reads four bytes through memcpy, so p needs no alignment. The native byte order is used both
// when building and when searching, so keys always agree.
inline uint32_t Key(const uint8_t *p)
{
    uint32_t k;
    memcpy(&k, p, 4);
    return k;
}

// Multiplicative hash that keeps the top 20 bits of the 32-bit product. Key 1 gives 2654435761 >>
// 12 = 648055.
inline uint32_t FilterSlot(uint32_t key) { return (key * 2654435761u) >> (32 - kFilterBits); }

} // namespace

// Each marker registers the keys at its offsets 0 to m_step - 1, so probing every m_step-th
// position always lands on one of them. The step is at most shortest - 3, which keeps the key at
// offset m_step - 1 inside the shortest marker. For example, a shortest marker of 10 gives a step
// of 7, while 20000 markers halve 32 down to 2, because 40000 <= 65536. An empty list leaves the
// filter all zero.
Matcher::Matcher(std::vector<const Signature *> signatures)
    : m_signatures(std::move(signatures)), m_filter((1u << kFilterBits) / 64, 0)
{
    if (m_signatures.empty())
        return;
    size_t shortest = kMaxMarker;
    for (const Signature *sig : m_signatures) {
        shortest = std::min(shortest, sig->marker.size());
        m_max = std::max(m_max, sig->marker.size());
    }
    /* The longer the step, the more keys each marker gives: keep the filter sparse. */
    m_step = std::min(shortest - kMinMarker + 1, kMaxStep);
    while (m_step > 1 && m_step * m_signatures.size() > kMaxKeys)
        m_step /= 2;
    for (uint32_t i = 0; i < (uint32_t)m_signatures.size(); ++i) {
        const uint8_t *marker = reinterpret_cast<const uint8_t *>(m_signatures[i]->marker.data());
        for (uint32_t offset = 0; offset < (uint32_t)m_step; ++offset) {
            uint32_t key = Key(marker + offset);
            uint32_t slot = FilterSlot(key);
            m_filter[slot / 64] |= 1ull << (slot % 64);
            // The same key can appear at two offsets of one marker, so one key may hold several
            // entries for one signature.
            m_by_key[key].push_back(Entry{i, offset});
        }
    }
}

// Calls hit for every marker starting before limit, with base added to its offset, sorted by start
// and then signature index. Each start s is reached by exactly one probe, the multiple of m_step
// within [s, s + m_step - 1]. That probe finds it through the entry whose offset is p - s, so one
// call never reports the same hit twice.
void Matcher::Find(const uint8_t *data, size_t size, size_t limit, int64_t base,
                   const std::function<void(const Signature *, int64_t)> &hit) const
{
    if (size < kMinMarker || m_signatures.empty())
        return;
    // size - kMinMarker + 1 is the number of positions where a 4-byte key fits: a size of 10 gives
    // positions 0 to 6.
    limit = std::min(limit, size - kMinMarker + 1);
    if (limit == 0)
        return;
    /* A marker starting before limit has its probed position before limit + step - 1. */
    size_t end = std::min(limit + m_step - 1, size - kMinMarker + 1);
    const uint64_t *filter = m_filter.data();
    struct Found {
        size_t at;
        uint32_t index;
    };
    std::vector<Found> found;
    for (size_t p = 0; p < end; p += m_step) {
        uint32_t key = Key(data + p);
        uint32_t slot = FilterSlot(key);
        if ((filter[slot / 64] >> (slot % 64) & 1) == 0)
            continue;
        auto it = m_by_key.find(key);
        if (it == m_by_key.end())
            continue;
        for (const Entry &e : it->second) {
            // Prevents the unsigned subtraction below from wrapping when the probe is nearer the
            // start than the entry's offset.
            if (p < e.offset)
                continue;
            size_t at = p - e.offset;
            const std::string &marker = m_signatures[e.index]->marker;
            // at < limit leaves later starts to the caller's next call. The size test keeps memcmp
            // inside data.
            if (at < limit && at + marker.size() <= size &&
                memcmp(data + at, marker.data(), marker.size()) == 0)
                found.push_back(Found{at, e.index});
        }
    }
    // Sorting gives a fixed order no matter which probe found each hit.
    if (found.size() > 1)
        std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
            return a.at != b.at ? a.at < b.at : a.index < b.index;
        });
    for (const Found &f : found)
        hit(m_signatures[f.index], base + (int64_t)f.at);
}

// Must run again whenever families change. The matcher holds pointers into the families' signature
// vectors, and has_cloud is recomputed here.
void Bundle::Build()
{
    std::vector<const Signature *> all;
    has_cloud = false;
    for (const auto &family : families)
        for (const Signature &sig : family.second->signatures) {
            all.push_back(&sig);
            has_cloud = has_cloud || sig.cloud;
        }
    if (!families.empty())
        all.push_back(&EicarSignature());
    matcher.reset(new Matcher(std::move(all)));
}

// Linear search in which the first family in iteration order wins. The standard test signature is
// found only when families is non-empty, the same condition Build uses. name must not be null.
const Signature *Bundle::FindName(const char *name) const
{
    for (const auto &family : families)
        for (const Signature &sig : family.second->signatures)
            if (sig.name == name)
                return &sig;
    if (!families.empty() && EicarSignature().name == name)
        return &EicarSignature();
    return nullptr;
}

} // namespace brenic
