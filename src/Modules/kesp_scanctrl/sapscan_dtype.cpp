/* Re-classification of an upload's data type by its content: archive signatures and
 * byte-order marks in the first 128 bytes, the text check over the first 4096 bytes
 * (binary characters, file tags, delimiter-separated values, the closing root tag), the
 * script-keyword scan over the first 4096 bytes and the extension overrides. Every I/O
 * failure leaves the pair as it stands from that point; the overrides still run. */
#define SCANCTRL_LOG_SRC "sapscan_dtype"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_log.h"

namespace {

// Size of the head that sapscan_check_dtype reads from offset 0, both for the file-type signature
// match and for the encoding sniff.
constexpr int kHeadBytes = 128;
// The text window ends at this file offset: check_text_file reads kTextBytes - start bytes after a
// byte-order mark of start bytes, so a 2-byte mark leaves 4094 bytes to check; the keyword scan
// passes the same number to scan_file.
constexpr int kTextBytes = 4096;
constexpr int kTailBytes = 128;
// At most this many bytes after the first element's "<" are kept, so the kept bytes can run past
// the name into its attributes.
constexpr int kKeptName = 64;

/* Text-check bits. */
constexpr int kText = 0x1;
constexpr int kTagHtml = 0x2;
constexpr int kTagXml = 0x8;
constexpr int kTagSvg = 0x10;
constexpr int kTagXsl = 0x20;
constexpr int kTagXhtml = 0x40;
constexpr int kDsv = 0x80;
constexpr int kTagHta = 0x100;
// Equals 0x2|0x4|0x8|0x10|0x20|0x40|0x100: every bit from 0x2 to 0x40 plus kTagHta, so only kText
// and kDsv are left out.
constexpr int kTagBits = 0x17e;
// kRootTag is kText | kTagXml (0x1 | 0x8), so sapscan_check_dtype sends a file whose first element
// is closed at its end down the kTagXml branch to (-1,10).
constexpr int kRootTag = 0x9;

/* Script-keyword results and marks. */
constexpr int kJavaScript = 0x40;
// Returned through Found; sapscan_check_dtype tests kJavaScript first, so a result carrying both
// bits gives (-1,1).
constexpr int kVbScript = 0x80;
// Marks kept in ctx->mask across calls: each keyword is matched at most once, and a result needs a
// pair, var with function for kJavaScript and dim with end for kVbScript, in either order.
constexpr uint64_t kSeenVar = 0x1;
constexpr uint64_t kSeenFunction = 0x2;
constexpr uint64_t kSeenDim = 0x4;
constexpr uint64_t kSeenEnd = 0x8;

/* Classes of bt_chars_js_chars. */
constexpr uint16_t kJsInitial = 0x1;
// Class bits of bt_chars_js_chars, combined as masks for bt_chars_find and bt_chars_skip.
constexpr uint16_t kJsIdent = 0x2;
constexpr uint16_t kJsSpace = 0x4;
constexpr uint16_t kJsLine = 0x8;

// A null extension never matches; the compare ignores ASCII case, so "JS" equals "js".
bool ExtIs(const char *ext, const char *value)
{
    return ext != nullptr && strcasecmp(ext, value) == 0;
}

// Files with these extensions skip the text check when their major is 18 or 28, and always skip
// the keyword scan and the (-1,11) fallback.
bool ExtIsScript(const char *ext)
{
    return ExtIs(ext, "js") || ExtIs(ext, "es");
}

// The pairs treated as text: major 18 or 28 with any minor, and (-1,16), the pair the delimiter
// check yields.
bool IsTextPair(int32_t major, int32_t minor)
{
    return major == 18 || major == 28 || (major == -1 && minor == 16);
}

/* Reads up to length bytes at the current position (short reads are continued). -1 on
 * a failed read. */
int ReadSome(KXIOPlugIn *io, unsigned char *buf, int length, int *got)
{
    *got = 0;
    // A count larger than what was asked ends the loop without being added, as does a zero count,
    // so *got only covers bytes inside buf; a non-zero rc is returned with *got holding what came
    // before it, and a missing cf_Read counts as rc -1.
    while (*got < length) {
        uint32_t count = 0;
        int rc = io->cf_Read != nullptr
                     ? io->cf_Read(io->priv, reinterpret_cast<char *>(buf + *got),
                                   static_cast<uint32_t>(length - *got), &count)
                     : -1;
        if (rc != 0)
            return rc;
        if (count == 0 || count > static_cast<uint32_t>(length - *got))
            break;
        *got += static_cast<int>(count);
    }
    return 0;
}

int SeekTo(KXIOPlugIn *io, int32_t offset)
{
    int32_t pos = -1;
    // Success needs rc 0 and the plug-in reporting back exactly the requested position; a missing
    // cf_Seek counts as failure, and the error is logged here so callers only bail out.
    int rc = io->cf_Seek != nullptr ? io->cf_Seek(io->priv, offset, &pos, 0) : -1;
    if (rc != 0 || pos != offset) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Seek() = %d failed: %d\n", pos, rc);
        return -1;
    }
    return 0;
}

uint32_t CharAt(const unsigned char *p, int encoding)
{
    return sapscan_char(p, encoding);
}

// ASCII only: used for the first character of a kept name and for the character just before a
// script keyword.
bool IsAsciiAlnum(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsTagSpace(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

/* Delimiter columns of the text check. */
struct Columns {
    // Per column (tab, semicolon, comma): the first line's delimiter count, set to zero once any
    // later line differs from it.
    int remembered[3] = {0, 0, 0};
    int counts[3] = {0, 0, 0};
    int lines = 0;
    // Flips on every double quote, so delimiters and line ends between quotes are not counted.
    bool quoted = false;
    // Latches once no column is consistent; Count and LineEnd then do nothing.
    bool stopped = false;

    // Example: the line a,"b,c";d counts one comma and one semicolon, the comma inside quotes
    // being skipped.
    void Count(uint32_t c)
    {
        if (stopped)
            return;
        if (c == '"') {
            quoted = !quoted;
            return;
        }
        if (quoted)
            return;
        if (c == '\t')
            counts[0]++;
        else if (c == ';')
            counts[1]++;
        else if (c == ',')
            counts[2]++;
    }
    // Example: first line "a,b;c" remembers comma 1 and semicolon 1; a second line "d,e" keeps the
    // comma but zeroes the semicolon; a third line "f" zeroes the comma too and sets stopped. A
    // first line with no delimiter stops at once.
    void Compare()
    {
        if (lines == 0) {
            memcpy(remembered, counts, sizeof(counts));
        } else {
            for (int i = 0; i < 3; i++) {
                if (remembered[i] != counts[i])
                    remembered[i] = 0;
            }
        }
        if (remembered[0] == 0 && remembered[1] == 0 && remembered[2] == 0)
            stopped = true;
    }
    void LineEnd()
    {
        // A line end inside an open quote is not a record end, so a quoted field may span lines.
        if (stopped || quoted)
            return;
        Compare();
        lines++;
        memset(counts, 0, sizeof(counts));
    }
};

/* The kept name of the first tag closes the file: the last tag of the file's last 128
 * bytes is "</" and the kept name. */
int CheckRootTag(KXIOPlugIn *io, int32_t size, int start, int encoding, const unsigned char *name,
                 int name_len)
{
    // Files of at most 128 bytes are read from offset 0, so the tail can overlap the part already
    // checked.
    int32_t offset = size > kTailBytes ? size - kTailBytes : 0;
    if (SeekTo(io, offset) != 0)
        return 0;
    unsigned char tail[kTailBytes];
    int got = 0;
    int rc = ReadSome(io, tail, kTailBytes, &got);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Read() failed: %d\n", rc);
        return 0;
    }
    int unit = sapscan_unit(encoding);
    const unsigned char *begin = tail;
    // In 16-bit text characters start an even distance after the byte-order mark: with start 2 and
    // size 301, offset 173 lies 171 bytes past start, so one byte is skipped and reading begins at
    // offset 174.
    if (unit == 2 && ((offset - start) & 1) != 0)
        begin++;
    // end is rounded down to whole units, then moved back over trailing white space; the last
    // remaining character must be ">".
    const unsigned char *end = begin + ((tail + got - begin) / unit) * unit;
    while (end > begin && IsTagSpace(CharAt(end - unit, encoding)))
        end -= unit;
    if (end == begin || CharAt(end - unit, encoding) != '>')
        return 0;
    const unsigned char *gt = end - unit;
    const unsigned char *lt = gt;
    // The backward walk stops at the first "<" or at begin, which is why "<" is tested again
    // below.
    while (lt > begin) {
        lt -= unit;
        if (CharAt(lt, encoding) == '<')
            break;
    }
    // The last tag must be "<" and "/" with something before the ">"; tags without the slash give
    // 0.
    if (CharAt(lt, encoding) != '<' || lt + unit >= gt || CharAt(lt + unit, encoding) != '/')
        return 0;
    const unsigned char *closing = lt + 2 * unit;
    // The compare covers the shorter of the closing name and the kept bytes: the kept bytes of
    // "<root a='1'>" are "root a='1'>..." and a tail "</root>" compares the four bytes "root",
    // which match.
    long len = gt - closing;
    if (len > name_len)
        len = name_len;
    return memcmp(closing, name, static_cast<size_t>(len)) == 0 ? kRootTag : 0;
}

}  // namespace

extern "C" {

// Returns 0 for an unusable argument, a failed size, seek or read, an empty file or a binary
// character in the window, else a set of the bits above; start is the byte-order mark's length and
// sniffed the sniff_encoding result.
int check_text_file(KXIOPlugIn *io, int start, int encoding, int sniffed)
{
    SCANCTRL_LOG(KESP_LOG_NOTICE, "check_text_file(%d,%d) doing: ...\n", encoding, sniffed);
    // start must lie inside the window, since kTextBytes - start is the read length.
    if (io == nullptr || encoding < 0 || encoding > 2 || start < 0 || start >= kTextBytes)
        return 0;
    int32_t size = 0;
    int rc = io->cf_GetSize != nullptr ? io->cf_GetSize(io->priv, &size) : -1;
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "ioplugin->cf_GetSize() failed: %d\n", rc);
        return 0;
    }
    if (size <= 0)
        return 0;
    if (SeekTo(io, start) != 0)
        return 0;
    unsigned char buf[kTextBytes];
    int got = 0;
    rc = ReadSome(io, buf, kTextBytes - start, &got);
    if (rc != 0) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "ioplugin->cf_Read() failed: %d\n", rc);
        return 0;
    }
    int unit = sapscan_unit(encoding);
    // A trailing half character of 16-bit text is dropped.
    const unsigned char *end = buf + (got / unit) * unit;
    int bits = 0;
    bool leading = true;
    unsigned char name[kKeptName];
    int name_len = 0;
    Columns columns;
    bool after_cr = false;
    for (const unsigned char *p = buf; p < end; p += unit) {
        uint32_t c = CharAt(p, encoding);
        // Control characters 0x01-0x08 and 0x0E-0x1F mean binary; NUL, tab, LF, VT, FF and CR
        // pass.
        if ((c >= 0x01 && c <= 0x08) || (c >= 0x0e && c <= 0x1f)) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02x@%ld/%d\n",
                         encoding, sniffed, c, static_cast<long>(p - buf), got);
            return 0;
        }
        // A surrogate code unit followed by a non-surrogate is binary; a surrogate that is the
        // window's last character passes, since its partner may lie beyond.
        if (unit == 2 && c >= 0xd800 && c <= 0xdfff) {
            if (p + unit < end) {
                uint32_t next = CharAt(p + unit, encoding);
                if (next < 0xd800 || next > 0xdfff) {
                    SCANCTRL_LOG(KESP_LOG_NOTICE, "check_text_file(%d,%d) found: 0x%02X@%ld/%d\n",
                                 encoding, sniffed, c, static_cast<long>(p - buf), got);
                    return 0;
                }
            }
        }
        // Stays true while only white space and "<" have been seen, and picks the leading-tag
        // group (0) for match_tags instead of the file-tag group (1).
        if (leading && !IsTagSpace(c) && c != '<')
            leading = false;
        if (c == '<') {
            int found = match_tags(leading ? 0 : 1, buf, p, end, encoding);
            // Text without a byte-order mark that sniffed as 16-bit is read as bytes, so a failed
            // tag match is retried in 16 bits by the parity of the "<": at byte 6 it is read as
            // LE16 from 6, at byte 7 as BE16 from 6.
            if (found == 0 && encoding == 0 && (sniffed == 1 || sniffed == 2)) {
                long at = p - buf;
                if ((at & 1) == 0)
                    found = match_tags(leading ? 0 : 1, buf, p, end, BT_MODE_LE16);
                else
                    found = match_tags(leading ? 0 : 1, buf, p - 1, end, BT_MODE_BE16);
            }
            bits |= found;
            // Only the first "<" followed by a letter or digit, and only before any tag bit, keeps
            // a name: "<?xml" and "<!DOCTYPE" are passed over, "<root" is kept.
            if ((bits & kTagBits) == 0 && name_len == 0 && p + unit < end &&
                IsAsciiAlnum(CharAt(p + unit, encoding))) {
                long avail = end - (p + unit);
                name_len = static_cast<int>(avail < kKeptName ? avail : kKeptName);
                memcpy(name, p + unit, static_cast<size_t>(name_len));
            }
            leading = false;
        }
        // CR LF ends one line; a lone CR or a lone LF each end a line.
        if (c == '\r' || c == '\n') {
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            columns.LineEnd();
            continue;
        }
        after_cr = false;
        columns.Count(c);
    }
    int result;
    // A closed root tag wins over the delimiter result; it is tried only when no tag bit was
    // found, since it costs a second seek and read.
    if ((bits & kTagBits) == 0 && name_len > 0 &&
        CheckRootTag(io, size, start, encoding, name, name_len) == kRootTag) {
        result = kRootTag;
    } else if ((bits & kTagBits) != 0) {
        result = bits | kText;
    } else {
        result = kText;
        // Delimiters count only after at least one finished line, with some column equal on every
        // line.
        if (!columns.stopped && columns.lines > 0) {
            // With one finished line the unfinished last line is compared too: "a,b\nc,d" stays
            // delimited, "a,b\nc" stops. With more lines the last partial line is not compared,
            // since the window may have cut it.
            if (columns.lines == 1 && !columns.quoted)
                columns.Compare();
            if (!columns.stopped)
                result = kDsv | kText;
        }
    }
    SCANCTRL_LOG(KESP_LOG_NOTICE, "check_text_file(%d,%d) done: %d\n", encoding, sniffed, result);
    return result;
}

}  // extern "C"

namespace {

// Unlike IsTagSpace, VT also counts here.
bool IsJsSpace(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* A keyword at p: 1 match, 0 undecided, -1 mismatch. */
int MatchKeyword(const bt_str *str, const unsigned char *p, const unsigned char *end)
{
    // A non-zero bt_str_match result is a mismatch; zero without a match means the text ended
    // inside the keyword.
    int matched = 0;
    int r = bt_str_match(str, p, static_cast<int>(end - p), &matched);
    if (r != 0)
        return -1;
    return matched ? 1 : 0;
}

int Skip(uint16_t classes, const unsigned char *p, const unsigned char *end, int encoding)
{
    return bt_chars_skip(bt_chars_js_chars, classes, p, static_cast<int>(end - p), encoding);
}

// The mark stays set in ctx->mask; the value comes only when the partner mark is already there, so
// the second keyword of a pair yields the result, and -1 lets the scan go on.
int Found(scan_ctx *ctx, uint64_t set, uint64_t partner, int value)
{
    ctx->mask |= set;
    return (ctx->mask & partner) != 0 ? value : -1;
}

}  // namespace

extern "C" {

// A resumable state machine: 0 with *pos at the resume point asks for more text (at end when
// nothing was found, at p when a keyword may straddle the buffer end), -1 means *pos moved and
// scanning goes on, a positive value is kJavaScript or kVbScript. States: 0 keyword search, 1
// after "function" and space, 2 name, 3 after the name, 4 parameters, 5 after ")", 6 after "end".
int scan_js_buf_for_data_type(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text,
                              long length, const unsigned char **pos, int encoding)
{
    if (ctx == nullptr || pos == nullptr || *pos == nullptr || encoding < 0 || encoding > 2)
        return 0;
    const int unit = sapscan_unit(encoding);
    const unsigned char *end = text + length;
    // Trimmed so only whole characters after *pos are read.
    end -= (end - *pos) % unit;
    const unsigned char *p = *pos;
    const bool final = (ctx->mask & SCAN_MASK_EOF) != 0;
    switch (ctx->state) {
    case 0: {
        for (;;) {
            p += bt_chars_find(bt_chars_js_chars, kJsInitial, p, static_cast<int>(end - p),
                               encoding);
            if (p >= end) {
                *pos = end;
                return 0;
            }
            uint32_t c = CharAt(p, encoding);
            // The initial picks the keyword: "v" (lower case only) var, "f" or "F" function, "d"
            // or "D" dim, any other initial end.
            uint64_t mark = c == 'v' ? kSeenVar
                            : (c == 'f' || c == 'F') ? kSeenFunction
                            : (c == 'd' || c == 'D') ? kSeenDim
                                                     : kSeenEnd;
            // A keyword whose mark is set is not matched again; the scan steps one character.
            if ((ctx->mask & mark) != 0) {
                p += unit;
                continue;
            }
            const bt_str *str = mark == kSeenVar        ? &bt_str_js_var[encoding]
                                : mark == kSeenFunction ? &bt_str_js_function[encoding]
                                : mark == kSeenDim      ? &bt_str_vbs_dim[encoding]
                                                        : &bt_str_vbs_end[encoding];
            int m = MatchKeyword(str, p, end);
            if (m == 0) {
                *pos = p;
                return 0;
            }
            if (m < 0) {
                *pos = p + unit;
                return -1;
            }
            // A letter or digit just before the keyword, when it lies inside the history, makes it
            // the end of a longer word: in "avar x" the "var" is rejected.
            const unsigned char *before = p - unit;
            if (hist != nullptr && before >= hist && IsAsciiAlnum(CharAt(before, encoding))) {
                if (mark == kSeenFunction)
                    SCANCTRL_LOG(KESP_LOG_DEBUG, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n",
                                 ctx->depth, ctx->state, CharAt(before, encoding));
                *pos = p + unit;
                return -1;
            }
            // str->size is the keyword's length in bytes in this encoding, so after is the
            // character following it.
            const unsigned char *after = p + str->size;
            if (after >= end) {
                *pos = p;
                return 0;
            }
            uint32_t next = CharAt(after, encoding);
            *pos = after + unit;
            // "function(" goes straight to the parameters, "function " to the name; anything else
            // stays in state 0.
            if (mark == kSeenFunction) {
                if (next == '(')
                    ctx->state = 4;
                else if (IsJsSpace(next))
                    ctx->state = 1;
                return -1;
            }
            // var, dim and end need white space after them: "var x" counts, "variable" does not.
            if (!IsJsSpace(next))
                return -1;
            if (mark == kSeenVar)
                return Found(ctx, kSeenVar, kSeenFunction, kJavaScript);
            if (mark == kSeenDim)
                return Found(ctx, kSeenDim, kSeenEnd, kVbScript);
            ctx->state = 6;
            return -1;
        }
    }
    case 1:
    case 3: {
        // State 1 accepts a name or "(" after "function"; state 3, reached after the name and
        // space, accepts only "(".
        p += Skip(kJsSpace | kJsLine, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        uint32_t c = CharAt(p, encoding);
        if (c == '(')
            ctx->state = 4;
        else if (ctx->state == 1 && (bt_chars_js_chars[c & 0xff] & kJsIdent) != 0 && c < 0x80)
            ctx->state = 2;
        else
            ctx->state = 0;
        *pos = p + unit;
        return -1;
    }
    case 2: {
        p += Skip(kJsIdent, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        uint32_t c = CharAt(p, encoding);
        ctx->state = c == '(' ? 4 : IsJsSpace(c) ? 3 : 0;
        *pos = p + unit;
        return -1;
    }
    case 4: {
        // Names, commas, spaces and line ends may stand among the parameters: "function f(a, b) {"
        // reaches state 5 at ")".
        p += Skip(kJsIdent | kJsSpace | kJsLine, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        uint32_t c = CharAt(p, encoding);
        if (c == ')')
            ctx->state = 5;
        else if (c != ',')
            ctx->state = 0;
        *pos = p + unit;
        return -1;
    }
    case 5: {
        p += Skip(kJsSpace, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        uint32_t c = CharAt(p, encoding);
        *pos = p + unit;
        // A line end after ")" sets the end mark, a "{" the function mark; anything else returns
        // to state 0.
        if (c == '\r' || c == '\n')
            return Found(ctx, kSeenEnd, kSeenDim, kVbScript);
        if (c == '{') {
            ctx->state = 0;
            return Found(ctx, kSeenFunction, kSeenVar, kJavaScript);
        }
        ctx->state = 0;
        return -1;
    }
    case 6: {
        p += Skip(kJsSpace, p, end, encoding);
        if (p >= end) {
            *pos = end;
            return 0;
        }
        const bt_str *item = nullptr;
        // With the end-of-file mark set sapscan_match may settle a partial match; m < 0 waits for
        // more text.
        int m = sapscan_match(&bt_gstrs_vbs_tags[encoding], p, end, final, &item);
        if (m < 0) {
            *pos = p;
            return 0;
        }
        if (m == 0) {
            ctx->state = 0;
            *pos = p + unit;
            return -1;
        }
        const unsigned char *after = p + item->size;
        if (after >= end) {
            *pos = p;
            return 0;
        }
        *pos = after;
        ctx->state = 0;
        // The matched word must be followed by white space, as in "end function ".
        if (IsJsSpace(CharAt(after, encoding)))
            return Found(ctx, kSeenEnd, kSeenDim, kVbScript);
        return -1;
    }
    default:
        *pos = end;
        return 0;
    }
}

// Always returns 0; the pair is rewritten in place, and the do-while lets any failure jump to the
// extension overrides.
int sapscan_check_dtype(KXIOPlugIn *io, const char *ext, int32_t *major, int32_t *minor)
{
    if (major == nullptr || minor == nullptr)
        return 0;
    do {
        if (io == nullptr)
            break;
        if (SeekTo(io, 0) != 0)
            break;
        unsigned char head[kHeadBytes];
        int got = 0;
        int rc = ReadSome(io, head, kHeadBytes, &got);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_ERR, "ioplugin->cf_Read() failed: %d\n", rc);
            break;
        }
        const bt_str *item = nullptr;
        // An empty head gives m = 1, so id stays 0 and the file goes on to the text check.
        int m = got > 0 ? bt_gstrs_match(&bt_gstrs_file_type_tags[0], head, got, 1, &item) : 1;
        int id = m == 0 && item != nullptr ? item->id : 0;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "bt_gstrs_match(bt_gstrs_file_type_tags,1,%d) = %d,%d@0\n",
                     got, m, id);
        // Signature ids 1 to 3 fix the pair as (-1,4), (-1,7) or (-1,8) and skip every content
        // check.
        if (id >= 1 && id <= 3) {
            *major = -1;
            *minor = id == 1 ? 4 : id == 2 ? 7 : 8;
            break;
        }
        int encoding = 0;
        int start = 0;
        int sniffed;
        // Ids 4 to 6 give encoding id - 4, the mark's length as start, and that encoding as
        // sniffed; without a mark encoding stays 0 and only the 16-bit tag retry in
        // check_text_file uses the sniffed value.
        if (id >= 4 && id <= 6) {
            encoding = id - 4;
            start = item->size;
            sniffed = encoding;
        } else {
            sniffed = sniff_encoding(head, got, 1);
        }
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] re-classify(%d,%d) doing: kxd_type(%d.%d)\n",
                     encoding, sniffed, *major, *minor);
        int bits = 0;
        // Only these majors get the text check; 18 and 28 are left out for js and es files.
        if (*major == -2 || *major == -1 || *major == 5 || *major == 117 ||
            ((*major == 18 || *major == 28) && !ExtIsScript(ext)))
            bits = check_text_file(io, start, encoding, sniffed);
        // Tag bits are taken in this order, so a file with XSL and XML tags becomes (-1,13); a
        // zero result later turns a text pair into (-1,11) unless the extension is js or es.
        if ((bits & kTagXhtml) != 0) {
            *major = -1, *minor = 15;
        } else if ((bits & kTagXsl) != 0) {
            *major = -1, *minor = 13;
        } else if ((bits & kTagSvg) != 0) {
            *major = -1, *minor = 12;
        } else if ((bits & kTagXml) != 0) {
            *major = -1, *minor = 10;
        } else if ((bits & kTagHta) != 0) {
            *major = -1, *minor = 17;
        } else if ((bits & kTagHtml) != 0) {
            *major = 28, *minor = 1;
        } else if (bits != 0) {
            // Text without tags keeps (28,1); any other pair becomes (-1,16) with delimiters and
            // (28,-1) without.
            if (!(*major == 28 && *minor == 1)) {
                if ((bits & kDsv) != 0)
                    *major = -1, *minor = 16;
                else
                    *major = 28, *minor = -1;
            }
        } else if (IsTextPair(*major, *minor) && !ExtIsScript(ext)) {
            *major = -1, *minor = 11;
        }
        // Major 5 survives here only when the text check found nothing; it becomes (-1,11) unless
        // the extension is "com".
        if (*major == 5 && !ExtIs(ext, "com"))
            *major = -1, *minor = 11;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] re-classify(%d) done: kxd_type(%d.%d) matched =%d\n",
                     encoding, *major, *minor, bits);
        // The keyword scan runs for text pairs except (28,1), never for js or es; kJavaScript wins
        // over kVbScript.
        if ((*major == 18 || (*major == 28 && *minor != 1) || (*major == -1 && *minor == 16)) &&
            !ExtIsScript(ext)) {
            SCANCTRL_LOG(KESP_LOG_NOTICE,
                         "[SCAN] re-classify text file (encoding=%d) doing: kxd_type(%d.%d)\n",
                         encoding, *major, *minor);
            int r = scan_file(io, nullptr, kTextBytes, encoding, scan_js_buf_for_data_type);
            if (r > 0 && (r & kJavaScript) != 0)
                *major = -1, *minor = 1;
            else if (r > 0 && (r & kVbScript) != 0)
                *major = -1, *minor = 14;
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[SCAN] re-classify text file done: kxd_type(%d.%d)\n",
                         *major, *minor);
        }
    } while (false);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "check_dtype() done: dt_type(%d,%d)\n", *major, *minor);
    // Runs even after an I/O failure. For a text pair js and es win over everything, then (28,1)
    // is kept, then alf, otf, sap and sapc set their pairs: (28,1) with "js" becomes (-1,1), with
    // "alf" stays (28,1).
    if (ext != nullptr) {
        if (IsTextPair(*major, *minor)) {
            if (ExtIs(ext, "js"))
                *major = -1, *minor = 1;
            else if (ExtIs(ext, "es"))
                *major = -1, *minor = 2;
            else if (*major == 28 && *minor == 1)
                ;
            else if (ExtIs(ext, "alf"))
                *major = -1, *minor = 5;
            else if (ExtIs(ext, "otf"))
                *major = -1, *minor = 6;
            else if (ExtIs(ext, "sap") || ExtIs(ext, "sapc"))
                *major = -1, *minor = 9;
        } else if (*major == 4003 && ExtIs(ext, "xap")) {
            *minor = 3;
        }
    }
    return 0;
}

}  // extern "C"
