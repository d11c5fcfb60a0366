/* Fuzz body of the text toolkit: code points, numbers, character classes, keyword search
 * and group matching over random text in a random mode, each checked against the plain
 * readings of text_reference.h. Aborts on a broken property. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "scanctrl_internal.h"
#include "text_reference.h"

namespace {

// Any broken property aborts the process, which libFuzzer reports as a crash; no message is given.
void Check(bool ok)
{
    if (!ok)
        abort();
}

// Byte width of one character unit: mode 0 reads single bytes, while modes 1 and 2 read two-byte
// units.
int UnitOf(int mode)
{
    return mode == 0 ? 1 : 2;
}

// In mode 1 the second byte is the high one, and in mode 2 the first: bytes 0x41 0x00 give 0x0041
// in mode 1 and 0x4100 in mode 2. In two-byte modes at + 1 must lie inside t, which callers keep
// by stopping before whole.
uint32_t UnitAt(const std::string &t, size_t at, int mode)
{
    unsigned a = static_cast<unsigned char>(t[at]);
    if (mode == 0)
        return a;
    unsigned b = static_cast<unsigned char>(t[at + 1]);
    return mode == 1 ? (b << 8 | a) : (a << 8 | b);
}

// Walks the text one character at a time, then re-encodes and re-decodes each code point, and
// finally runs bt_convert into every output mode.
void CodePoints(const std::string &t, int mode)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data());
    int length = static_cast<int>(t.size());
    // In two-byte modes an odd last byte is not a whole unit: length 7 gives whole 6, and the
    // check after the loop requires that byte to decode to nothing.
    int whole = mode == 0 ? length : length & ~1;
    int at = 0;
    while (at < whole) {
        uint32_t cp = 0;
        // The decoder is offered the odd trailing byte too (length - at), but the check below
        // forbids it from consuming past whole.
        int n = bt_get_value(p + at, length - at, &cp, mode);
        Check(n >= 1 && n <= 4 && at + n <= whole && cp <= 0x10FFFF);
        unsigned char buf[4];
        int w = bt_put_value(buf, sizeof(buf), cp, mode);
        Check(w >= 1);
        /* A valid sequence comes back as the same bytes; any character decodes back to
         * the same code point. */
        if (!(mode == 0 && cp >= 0xDC80 && cp <= 0xDCFF && n == 1)) {
            Check(w == n && memcmp(buf, p + at, static_cast<size_t>(n)) == 0);
        }
        uint32_t again = 0;
        Check(bt_get_value(buf, w, &again, mode) == w && again == cp);
        at += n;
    }
    // cp starts at 1, so the check proves the decoder writes 0 when it consumes nothing.
    uint32_t cp = 1;
    Check(bt_get_value(p + whole, length - whole, &cp, mode) == 0 && cp == 0);

    unsigned char out[64];
    // The 64-byte buffer may fill before the input ends, so consumption may stop early, but it
    // never passes whole, and the bytes written must be whole output units.
    for (int out_mode = 0; out_mode < 3; out_mode++) {
        int room = static_cast<int>(sizeof(out));
        int used = bt_convert(p, length, mode, out, &room, out_mode);
        Check(used >= 0 && used <= whole && room >= 0 && room <= static_cast<int>(sizeof(out)));
        Check(room % UnitOf(out_mode) == 0);
    }
}

// Decimal, then hex: the reference reads digits unit by unit up to the first non-digit. In mode 1
// the text '1',0,'2',0,'x',0 gives 12 from 2 digits, so 4 bytes are consumed.
void Numbers(const std::string &t, int mode)
{
    const char *s = t.data();
    int n = static_cast<int>(t.size());
    for (int hex = 0; hex < 2; hex++) {
        uint64_t ref = 0;
        int digits = 0;
        int unit = UnitOf(mode);
        int whole = mode == 0 ? n : n & ~1;
        for (int at = 0; at < whole; at += unit) {
            uint32_t c = UnitAt(t, static_cast<size_t>(at), mode);
            int d = -1;
            if (c >= '0' && c <= '9')
                d = static_cast<int>(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                d = static_cast<int>(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                d = static_cast<int>(c - 'A' + 10);
            if (d < 0)
                break;
            // Long digit runs wrap ref modulo 2^64; the 64-bit parsers must wrap alike, and the
            // 32-bit ones must give its low 32 bits.
            ref = ref * (hex ? 16 : 10) + static_cast<unsigned>(d);
            digits++;
        }
        uint64_t v = 0;
        Check(bt_decode_number(s, n, &v, mode, hex) == digits * unit && v == ref);
        if (mode == 0) {
            const char *end = nullptr;
            uint64_t w = hex ? bt_hex64(s, n, &end) : bt_dec64(s, n, &end);
            Check(w == ref && end == s + digits);
            uint32_t w32 = hex ? bt_hex32(s, n, &end) : bt_dec32(s, n, &end);
            Check(w32 == static_cast<uint32_t>(ref) && end == s + digits);
        }
    }
}

// Built once per process with class bits 1, 2 and 4; classes selects any mix of them, and a unit
// above 0xFF never belongs to a class.
void Classes(const std::string &t, int mode, uint16_t classes)
{
    static uint16_t table[256];
    static bool built;
    if (!built) {
        bt_chars_init(table);
        bt_chars_add(table, " \t\r\n", 4, 1);
        bt_chars_add(table, "abcdefghijklmnopqrstuvwxyz", 26, 2);
        bt_chars_add(table, "<>&;\"'", 6, 4);
        built = true;
    }
    int n = static_cast<int>(t.size());
    int unit = UnitOf(mode);
    int whole = mode == 0 ? n : n & ~1;
    std::vector<bool> in;
    for (int at = 0; at < whole; at += unit) {
        uint32_t c = UnitAt(t, static_cast<size_t>(at), mode);
        in.push_back(c <= 0xFF && (table[c] & classes) != 0);
    }
    int count = static_cast<int>(in.size());
    // With no qualifying unit, find and skip point just past the end (count units), and rfind and
    // rskip stay at -1.
    int find = count, skip = count, rfind = -1, rskip = -1;
    for (int i = 0; i < count; i++) {
        if (in[static_cast<size_t>(i)] && find == count)
            find = i;
        if (!in[static_cast<size_t>(i)] && skip == count)
            skip = i;
        if (in[static_cast<size_t>(i)])
            rfind = i;
        else
            rskip = i;
    }
    Check(bt_chars_find(table, classes, t.data(), n, mode) == find * unit);
    Check(bt_chars_skip(table, classes, t.data(), n, mode) == skip * unit);
    // Reverse results count back from whole: in mode 0 with whole 5, a last match at index 3 gives
    // 2, and no match gives whole + unit.
    Check(bt_chars_rfind(table, classes, t.data(), n, mode) == whole - rfind * unit);
    Check(bt_chars_rskip(table, classes, t.data(), n, mode) == whole - rskip * unit);
}

// Each source is normalised by bt_str_init without the no-case flag, and sources it rejects are
// dropped. keys holds the normalised bytes (lowered for nocase), and each row points at its raw
// source, with the source index in id.
void Keywords(const std::vector<std::string> &sources, const std::string &t, int mode,
              bool nocase, bool final)
{
    uint32_t flags = (nocase ? BT_FLAG_NOCASE : 0) | (mode == 1 ? BT_FLAG_LE16 : 0) |
                     (mode == 2 ? BT_FLAG_BE16 : 0);
    uint32_t plain_flags = flags & ~static_cast<uint32_t>(BT_FLAG_NOCASE);
    std::vector<bt_str> rows;
    std::vector<std::string> keys;
    for (size_t i = 0; i < sources.size(); i++) {
        bt_str plain;
        if (bt_str_init(&plain, sources[i].data(), static_cast<int>(sources[i].size()),
                        plain_flags) != 0)
            continue;
        std::string key(reinterpret_cast<const char *>(plain.data), plain.size);
        bt_str_fini(&plain);
        keys.push_back(nocase ? textref::Lowered(key, mode) : key);
        // Source lengths are 1 to 12 bytes (see FuzzTextToolkit), so the uint8_t size holds them.
        bt_str row = {nullptr,
                      reinterpret_cast<unsigned char *>(const_cast<char *>(sources[i].data())),
                      static_cast<uint8_t>(sources[i].size()), 0, static_cast<uint16_t>(i)};
        rows.push_back(row);
    }
    if (rows.empty())
        return;
    std::string lowered = nocase ? textref::Lowered(t, mode) : t;
    int unit = UnitOf(mode);
    size_t whole = mode == 0 ? t.size() : t.size() & ~static_cast<size_t>(1);

    /* Each keyword alone: search against a scan of every candidate offset. */
    for (size_t k = 0; k < rows.size(); k++) {
        bt_str str;
        Check(bt_str_init(&str, sources[rows[k].id].data(), rows[k].size, flags) == 0);
        const std::string &key = keys[k];
        // A candidate offset is one whose unit equals this byte; in mode 2 the key's second byte
        // is taken.
        unsigned char first = static_cast<unsigned char>(key[mode == 2 ? 1 : 0]);
        int ref_at = static_cast<int>(whole), ref_matched = 0;
        for (size_t at = 0; at < whole; at += static_cast<size_t>(unit)) {
            bool cand = mode == 0 ? static_cast<unsigned char>(t[at]) == first
                                  : UnitAt(t, at, mode) == first;
            if (!cand)
                continue;
            size_t avail = whole - at;
            size_t n = avail < key.size() ? avail : key.size();
            // The lowered text is compared, so a no-case search matches. A key running off the end
            // still matches on the bytes left and is reported as partial (matched 0); with no
            // match the expected offset is whole.
            if (lowered.compare(at, n, key, 0, n) != 0)
                continue;
            ref_at = static_cast<int>(at);
            ref_matched = n == key.size();
            break;
        }
        int matched = -1;
        int at = bt_str_search(&str, t.data(), static_cast<int>(t.size()), mode, &matched);
        Check(at == ref_at && matched == ref_matched);
        bt_str_fini(&str);
    }

    /* The group at every offset. */
    bt_gstrs group;
    int rc = bt_gstrs_init(&group, rows.data(), static_cast<int>(rows.size()), flags);
    Check(rc == 0);
    // Every unit offset up to and including the end (an empty rest) is tried. The reference sees
    // the lowered rest, while bt_gstrs_match sees the raw text.
    for (size_t at = 0; at <= whole; at += static_cast<size_t>(unit)) {
        std::string rest = lowered.substr(at, whole - at);
        int which = -1;
        int ref = textref::GroupMatch(keys, rest, final, &which);
        const bt_str *item = nullptr;
        int got = bt_gstrs_match(&group, t.data() + at, static_cast<int>(whole - at), final, &item);
        Check(got == ref);
        if (which < 0) {
            Check(item == nullptr);
        } else {
            const std::string &key = keys[static_cast<size_t>(which)];
            Check(item != nullptr && item->size == key.size() &&
                  memcmp(item->data, key.data(), key.size()) == 0);
        }
    }
    bt_gstrs_fini(&group);
    // After bt_gstrs_fini the group must hold no items.
    Check(group.items == nullptr && group.count == 0);
}


// Input, its length, output, output room (bytes in, bytes written out), mode and flags; bit 1 of
// flags marks the last call.
typedef int (*Decoder)(const void *, int, void *, int *, int, uint32_t);

/* Decodes the whole text in pieces of at most piece bytes, offering what a call left over
 * again with the next piece; the last call carries the final flag. */
std::string Streamed(Decoder dec, const std::string &t, int mode, uint32_t flags, size_t piece,
                     int out_unit)
{
    std::string out;
    std::string pending;
    size_t fed = 0;
    // The round cap ends a decoder that never finishes. Once all input is fed, the loop stops when
    // a call uses nothing or less than one unit is pending.
    for (int rounds = 0; rounds < 100000; rounds++) {
        // Text of 10 bytes with piece 3 is fed as 3, 3, 3 and 1 bytes.
        size_t take = t.size() - fed < piece ? t.size() - fed : piece;
        pending.append(t, fed, take);
        fed += take;
        bool last = fed == t.size();
        char buf[4096];
        int room = sizeof(buf);
        int used = dec(pending.data(), static_cast<int>(pending.size()), buf, &room, mode,
                       flags | (last ? 1u : 0u));
        Check(used >= 0 && static_cast<size_t>(used) <= pending.size() && room >= 0 &&
              room <= static_cast<int>(sizeof(buf)) && room % out_unit == 0);
        out.append(buf, static_cast<size_t>(room));
        // Unconsumed bytes stay pending and are offered again ahead of the next piece.
        pending.erase(0, static_cast<size_t>(used));
        if (last && (used == 0 || pending.size() < static_cast<size_t>(mode ? 2 : 1)))
            break;
    }
    return out;
}

void Decoders(const std::string &t, int mode, uint32_t flags, size_t piece)
{
    bt_decode_init();
    if (t.size() > 2000)
        return;
    int unit = UnitOf(mode);
    /* Percent escapes and references: pieces give what one call gives. */
    std::string whole = Streamed(bt_url_decode, t, mode, 0, t.size() + 1, 1);
    Check(Streamed(bt_url_decode, t, mode, 0, piece, 1) == whole);
    whole = Streamed(bt_html_decode, t, mode, flags & 2, t.size() + 1, unit);
    Check(Streamed(bt_html_decode, t, mode, flags & 2, piece, unit) == whole);
    /* Base64 and the encoders: bounded, and a round trip of the bytes. */
    Streamed(bt_base64_decode, t, mode, flags & 6, piece, 1);
    {
        // The UTF-7 decoder keeps its state in and out; afterwards only its low two bits may be
        // set.
        uint32_t state = flags & 1;
        char buf[256];
        int room = sizeof(buf);
        int used = bt_utf7_decode(t.data(), static_cast<int>(t.size()), buf, &room, mode, &state);
        Check(used >= 0 && static_cast<size_t>(used) <= t.size() && room >= 0 &&
              room <= static_cast<int>(sizeof(buf)) && (state & ~3u) == 0);
    }
    int type = bt_html_decode_get_type(t.data(), static_cast<int>(t.size()), mode);
    Check(type >= -1 && type <= 21);
    // Base64 must consume the whole text, and decoding it with the final flag must give back the
    // same bytes.
    if (t.size() <= 900) {
        char enc[2400];
        int room = sizeof(enc);
        int wide = mode != 0;
        int used = bt_base64_encode(t.data(), static_cast<int>(t.size()), enc, &room, wide);
        Check(used == static_cast<int>(t.size()));
        char dec[1000];
        int droom = sizeof(dec);
        bt_base64_decode(enc, room, dec, &droom, wide ? 1 : 0, 1);
        Check(droom == static_cast<int>(t.size()) && memcmp(dec, t.data(), t.size()) == 0);
        /* References written for every character decode back to the text. */
        {
            char html[2400 * 4];
            int hroom = sizeof(html);
            int hused = bt_html_encode(t.data(), static_cast<int>(t.size()), html, &hroom, mode,
                                       flags & 0xC);
            // The encoded references are decoded back only when the encoder took every whole unit.
            // With flags bits 0xC set in mode 0, the result is decoded but not compared.
            if (hused == (mode == 0 ? static_cast<int>(t.size()) : static_cast<int>(t.size() & ~1u))) {
                std::string back = Streamed(bt_html_decode, std::string(html, static_cast<size_t>(hroom)),
                                            mode, 0, sizeof(html), unit);
                std::string plain = mode == 0 ? t : t.substr(0, t.size() & ~static_cast<size_t>(1));
                if ((flags & 0xC) == 0 || mode != 0)
                    Check(back == plain);
            }
        }
    }
}

}  // namespace

// Input layout: data[0] gives the mode (value mod 3), nocase (bit 2), final (bit 3), classes (bits
// 4 to 6) and the decoder flags (data[0] >> 3). data[1] gives the keyword count and the piece
// size. For 0x2D: mode 0, nocase and final set, classes 2, flags 5.
int FuzzTextToolkit(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int mode = data[0] % 3;
    bool nocase = (data[0] & 0x4) != 0;
    bool final = (data[0] & 0x8) != 0;
    uint16_t classes = static_cast<uint16_t>((data[0] >> 4) & 7);
    /* Keywords: data[1] % 8 + 1 of them, each a length byte (% 12 + 1) and its bytes. */
    size_t at = 2;
    std::vector<std::string> sources;
    int count = data[1] % 8 + 1;
    // A length byte whose item would overrun ends the list; the text then starts just after that
    // length byte.
    for (int i = 0; i < count && at < size; i++) {
        size_t len = data[at++] % 12 + 1;
        if (at + len > size)
            break;
        sources.emplace_back(reinterpret_cast<const char *>(data + at), len);
        at += len;
    }
    std::string text(reinterpret_cast<const char *>(data + at), size - at);
    CodePoints(text, mode);
    Numbers(text, mode);
    Classes(text, mode, classes);
    if (!sources.empty())
        Keywords(sources, text, mode, nocase, final);
    Decoders(text, mode, data[0] >> 3, static_cast<size_t>(data[1] % 7 + 1));
    return 0;
}
