/* Attribute and operand readers shared by the rule document's parsers. */
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zvc_internal.h"

namespace zvc {

// Index 0 stays empty and get_tag's name search starts at 1 and skips empty entries, so tag 0 can
// never be chosen by name; names match case-insensitively.
char tag_names[kMaxTags][kTagNameMax + 1] = {"", "bwd", "uri", "uriquery", "setcount"};

namespace {

// The first value too large for an address byte: read_ip_field caps at it, and parseIpv4 rejects
// any field at or above it.
constexpr unsigned kIpFieldLimit = 256;
// 168 bits fill exactly the 21 bytes of schedattr's bit array.
constexpr int kScheduleBits = 168;

/* One field of a dotted address: hexadecimal after "0x", octal after a leading "0",
 * else decimal. Stops at the first character that does not fit; values are capped
 * just above the field limit so no text overflows. */
unsigned read_ip_field(const char **pos, bool *digits)
{
    const char *p = *pos;
    unsigned base = 10;
    // "0x" counts as a prefix only when a hex digit follows, so "0x1f" gives 31, "017" gives 15 in
    // octal, and a bare "0x" reads 0 and stops at the 'x'.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    unsigned value = 0;
    *digits = false;
    for (;; p++) {
        const int c = static_cast<unsigned char>(*p);
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // A digit too large for the base ends the field, so "09" reads as octal 0 and leaves the
        // position at the '9'.
        if (d >= base)
            break;
        *digits = true;
        value = value * base + d;
        // Capping after each digit keeps value at most 256, so value * base stays far below
        // unsigned overflow however long the text is.
        if (value > kIpFieldLimit)
            value = kIpFieldLimit;
    }
    *pos = p;
    return value;
}

} // namespace

bool boolattr(const char *text)
{
    // Only "false" in any case, or exactly "0", is false; "no" or "0.0" count as true.
    return !(strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0);
}

int intattr(const char *text)
{
    // Base 0 accepts 0x hex and leading-0 octal; truncating to 32 bits first makes "0xffffffff"
    // come out as -1.
    const unsigned long value = strtoul(text, nullptr, 0);
    return static_cast<int>(static_cast<uint32_t>(value));
}

int get_state(const char *text) { return intattr(text); }

int get_tag(parse_info *pi, const char *text)
{
    int tag = 0;
    if (text[0] == '#') {
        tag = intattr(text + 1);
    } else {
        tag = intattr(text);
        // A result of 0 is treated as a name, so a literal "0" fails as an invalid name unless
        // written "#0".
        if (tag == 0) {
            for (int t = 1; t < kMaxTags; t++)
                if (tag_names[t][0] != '\0' && strcasecmp(tag_names[t], text) == 0)
                    return t;
            errf(pi, "invalid tag name");
            return 0;
        }
    }
    /* compared unsigned: a negative number is out of range too */
    if (static_cast<unsigned>(tag) >= kMaxTags) {
        errf(pi, "tag out of range");
        return 0;
    }
    return tag;
}

int isreg(parse_info *pi, const char *text, int *out, const char *buffer_start)
{
    // A token directly after a quote lies inside a string, so it is never a register.
    if (buffer_start != nullptr && text > buffer_start && text[-1] == '"')
        return 0;
    const char kind = text[0];
    if (kind != 'r' && kind != 'b' && kind != 'c' && kind != 't')
        return 0;
    if (!isdigit(static_cast<unsigned char>(text[1])))
        return 0;
    // "r12" is reported and not taken, while a letter without a digit, such as "rx", just returns
    // 0 without a report.
    if (text[2] != '\0' && !isspace(static_cast<unsigned char>(text[2]))) {
        errf(pi, "invalid register %s", text);
        return 0;
    }
    int reg = text[1] - '0';
    if (reg > 7)
        errf(pi, "invalid register");
    // Bit 3 marks the c kind, so "c3" yields 11.
    if (kind == 'c')
        reg |= 8;
    *out = reg;
    return 1;
}

const char *parseIpv4(parse_info *pi, const char *text, uint32_t *address, uint32_t *mask)
{
    if (text == nullptr || address == nullptr || mask == nullptr) {
        errf(pi, "invalid argument - null pointer");
        return nullptr;
    }
    // Fields shift in from the top, so "10.*.*.*" gives address 0x0A000000 and mask 0xFF000000.
    uint32_t a = 0;
    uint32_t m = 0;
    const char *p = text;
    for (int field = 0; field < 4; field++) {
        unsigned byte = 0;
        unsigned mask_byte = 0xff;
        if (*p == '*') {
            mask_byte = 0;
            p++;
        } else {
            bool digits = false;
            byte = read_ip_field(&p, &digits);
            // At the end of the text an empty field is read as 0 without a report.
            if (!digits && *p != '\0')
                errf(pi, "invalid ip field");
            if (byte >= kIpFieldLimit) {
                errf(pi, "invalid ip - field out of range 1-255");
                return nullptr;
            }
        }
        a = a << 8 | byte;
        m = m << 8 | mask_byte;
        if (field < 3) {
            if (*p == '.') {
                p++;
            } else if (*p != '*') {
                errf(pi, "invalid ip field seperator");
                return nullptr;
            }
        }
    }
    *address = a;
    *mask = m;
    // The returned position is just past the fourth field, so the caller can read whatever
    // follows.
    return p;
}

bool schedattr(parse_info *pi, const char *text, uint8_t bits[21])
{
    memset(bits, 0, 21);
    bool zeros = false;
    bool ones = false;
    int i = 0;
    for (; i < kScheduleBits; i++) {
        const char c = text[i];
        if (c == '\0') {
            errf(pi, "bitmap attribute too short");
            break;
        }
        if (c != '0' && c != '1') {
            errf(pi, "invalid bit in bitmap");
            break;
        }
        if (c == '1') {
            // Character i sets bit i % 8 of byte i / 8, so a '1' at character 9 sets bit 1 of
            // bits[1].
            bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | 1u << (i % 8));
            ones = true;
        } else {
            zeros = true;
        }
    }
    if (i == kScheduleBits && text[i] != '\0')
        errf(pi, "bitmap schedule too long");
    if (zeros && !ones)
        errf(pi, "schedule makes filter null");
    // True only when both 0s and 1s were seen; after an early stop, the bits read so far stay set.
    return zeros && ones;
}

// Reads a subset of sscanf: %d takes an optional sign and decimal digits, whitespace in the format
// skips any whitespace, and other characters must match. It returns the count stored, so "%d:%d"
// on "12: 5" stores 12 and 5.
int scan_ints(const char *text, const char *format, int *out, int max_fields)
{
    int fields = 0;
    const char *p = text;
    for (const char *f = format; *f != '\0'; f++) {
        if (f[0] == '%' && f[1] == 'd') {
            if (fields == max_fields)
                break;
            while (isspace(static_cast<unsigned char>(*p)))
                p++;
            bool negative = false;
            if (*p == '+' || *p == '-') {
                negative = *p == '-';
                p++;
            }
            if (!isdigit(static_cast<unsigned char>(*p)))
                break;
            long long value = 0;
            for (; isdigit(static_cast<unsigned char>(*p)); p++) {
                value = value * 10 + (*p - '0');
                // Clamping the magnitude at INT_MAX + 1 lets "-2147483648" give INT_MIN exactly; a
                // positive value that large is cut to INT_MAX below.
                if (value > static_cast<long long>(INT_MAX) + 1)
                    value = static_cast<long long>(INT_MAX) + 1;
            }
            if (negative)
                value = -value;
            if (value > INT_MAX)
                value = INT_MAX;
            out[fields++] = static_cast<int>(value);
            // This steps onto the 'd', and the loop's own increment then moves past it.
            f++;
        } else if (isspace(static_cast<unsigned char>(*f))) {
            while (isspace(static_cast<unsigned char>(*p)))
                p++;
        } else {
            if (*p != *f)
                break;
            p++;
        }
    }
    return fields;
}

} // namespace zvc
