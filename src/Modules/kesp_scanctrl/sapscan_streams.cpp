/* Alternative readings of malformed markup: where the markup reading meets a construct
 * that browsers read differently (a NUL in a tag, an open comment or quote, conditional
 * comments, raw text holding a comment, an ignored block, a document declared UTF-7), it
 * asks for a fork and scan_bin_buf_for_active_content starts a stream that reads the same
 * text the other way, fed in lockstep with the reading that forked it. Findings of the
 * open-comment and open-quote readings wait for the end of input (comment_hit,
 * quote_hit). */
#define SCANCTRL_LOG_SRC "sapscan_streams"

#include <stdint.h>
#include <string.h>

#include "sapscan_html.h"
#include "sapscan_scan.h"
#include "scanctrl_log.h"

namespace {

/* Markup states the IE-mode rewind knows. */
constexpr uint32_t kStateTagName = 1;
constexpr uint32_t kStateAttrName = 3;
constexpr uint32_t kStateAttrValue = 6;
constexpr uint32_t kStateComment = 7;
constexpr uint32_t kStateRawText = 9;

struct Fork {
    const char *text;
    bool copy;
    pre_scan_func_t pre_scan;
    int parent_bit; /* the fork mark of the forking context, -1 none */
};

intmax_t At(const scan_ctx *ctx, const unsigned char *p)
{
    return static_cast<intmax_t>(ctx->total) - static_cast<intmax_t>(ctx->wpos - p);
}

/* The fork table by kind (2 to 10). */
const Fork *ForkOf(int kind)
{
    static const Fork kForks[] = {
        {"Forked server script stream", false, pre_scan_copy, 40},
        {"Forked IE mode stream", true, pre_scan_strip_nul, 41},
        {"Forked cond hidden stream", false, pre_scan_strip_nul, -1},
        {"Forked cond reveal stream", false, pre_scan_strip_nul, -1},
        {"Forked open ml comment stream", false, pre_scan_strip_nul, 42},
        {"Forked utf7 stream", true, pre_scan_utf7_decode, 43},
        {"Forked pcdata comment stream", true, pre_scan_copy, 44},
        {"Forked ignored block", false, pre_scan_strip_nul, 45},
        {"Forked open quote", false, pre_scan_strip_nul, 46},
    };
    return kind >= 2 && kind <= 10 ? &kForks[kind - 2] : nullptr;
}

/* Unlinks and frees the stream and clears the mark its fork set (an IE-mode stream
 * clears bit 41, as every other kind clears its own mark). */
void RemoveStream(scan_ctx *ctx, scan_obj *obj, int last)
{
    const Fork *fork = ForkOf(obj->ctx->kind);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "Destroy ctx(%d,%d) = %d @%jd/%jd\n", obj->ctx->kind,
                 obj->ctx->depth, last, At(ctx, ctx->wpos), static_cast<intmax_t>(ctx->total));
    if (fork != nullptr && fork->parent_bit >= 0)
        ctx->mask &= ~SAP_BIT(fork->parent_bit);
    scan_free_obj(obj);
}

bool IsAny(uint32_t c, const char *set)
{
    return c != 0 && c < 0x80 && strchr(set, static_cast<int>(c)) != nullptr;
}

/* Where an IE-mode stream starts re-reading the construct before pos, within the held
 * text [held, pos): by the forking state. */
const unsigned char *RewindStart(const scan_ctx *ctx, const unsigned char *held,
                                 const unsigned char *pos, int encoding)
{
    const int unit = sapscan_unit(encoding);
    held += ((pos - held) % unit);
    auto back_to = [&](const char *set, bool after) -> const unsigned char * {
        for (const unsigned char *p = pos; p - unit >= held;) {
            p -= unit;
            if (IsAny(sapscan_char(p, encoding), set))
                return after ? p + unit : p;
        }
        return held;
    };
    switch (ctx->state) {
    case kStateTagName:
    case kStateRawText:
        return back_to("<", false);
    case kStateAttrName:
        return back_to(" \t\r\n\f'\"/", true);
    case kStateAttrValue: {
        const unsigned char *quote = back_to("'\"", true);
        return quote != held ? quote : back_to(" \t\r\n\f=", true);
    }
    case kStateComment:
        return pos - held >= 3 * unit ? pos - 3 * unit : held;
    default:
        return pos;
    }
}

/* A fork the tree has no room for (64 contexts) or no memory for is not made. The
 * forking reading must not ask for it again at the same place (it would never get on,
 * and the stall rule would end it with everything it still had to read): the fork's
 * mark is set as if the stream ran, and taken back once the reading has moved on, so
 * that a later construct may ask again when a stream has ended and made room. */
void RefuseStream(scan_ctx *ctx, const Fork *fork, const unsigned char *pos)
{
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:fork_scan_right_ctx: %s refused (%d contexts) @%jd/%jd\n",
                 ctx->kind, ctx->depth, fork->text, ctx->root != nullptr ? ctx->root->ctx_count : 0,
                 At(ctx, pos), static_cast<intmax_t>(ctx->total));
    if (fork->parent_bit < 0)
        return; /* asked for only after the reading moved past the construct */
    const uint64_t mark = SAP_BIT(fork->parent_bit);
    ctx->mask |= mark;
    ctx->refused_marks |= mark;
    const intmax_t at = At(ctx, pos);
    if (at > 0 && static_cast<uint64_t>(at) > ctx->refused_at)
        ctx->refused_at = static_cast<uint64_t>(at);
}

/* Makes the stream a fork request asks for; the request value is the result. */
void MakeStream(scan_ctx *ctx, int request, const unsigned char *held, const unsigned char *pos,
                int encoding)
{
    const int kind = -request;
    const Fork *fork = ForkOf(kind);
    if (fork == nullptr)
        return;
    scan_obj *obj = scan_new_obj(ctx, fork->copy ? 1 : 0, fork->pre_scan,
                                 kind == 2 ? scan_asp_buf_for_active_content
                                           : scan_bin_buf_for_active_content);
    if (obj == nullptr) {
        RefuseStream(ctx, fork, pos);
        return;
    }
    scan_ctx *s = obj->ctx;
    s->kind = static_cast<uint8_t>(kind);
    uint32_t pending = 0;
    switch (kind) {
    case 3: {
        s->mask |= SAP_BIT(35);
        const unsigned char *from = held != nullptr ? RewindStart(ctx, held, pos, encoding) : pos;
        pending = static_cast<uint32_t>(pos - from);
        if (ctx->state == kStateTagName) {
            s->state = 0;
            s->mask &= ~SAP_TAG_MARKS;
            s->tag_id = 0;
        }
        break;
    }
    case 2:
        s->state = 0;
        break;
    case 4:
        s->state = 8;
        s->mask |= SAP_BIT(35);
        break;
    case 5:
        s->state = 8;
        s->mask |= SAP_BIT(18) | SAP_BIT(35);
        break;
    case 6:
        s->state = 8;
        s->mask |= SAP_BIT(35);
        break;
    case 7:
        s->mask |= SAP_BIT(36);
        break;
    case 9:
        s->state = 0;
        s->mask |= SAP_BIT(35) | SAP_BIT(37);
        s->tag_id = 0;
        s->container_id = static_cast<int32_t>(ctx->tag_id);
        break;
    case 10:
        s->state = 0;
        s->mask |= SAP_BIT(35);
        break;
    default:
        break;
    }
    if (fork->parent_bit >= 0) {
        ctx->mask |= SAP_BIT(fork->parent_bit);
        obj->fork_mark = SAP_BIT(fork->parent_bit);
    }
    obj->pending = pending;
    obj->prev = nullptr;
    obj->next = ctx->objs;
    if (ctx->objs != nullptr)
        ctx->objs->prev = obj;
    ctx->objs = obj;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:fork_scan_right_ctx: %s - ctx(%d,%d) @%jd/%jd\n",
                 ctx->kind, ctx->depth, fork->text, s->kind, s->depth, At(ctx, pos),
                 static_cast<intmax_t>(ctx->total));
}

/* Whether the stream may leave the step's text [start, start + consumed) for later: it
 * would read it (and what waits before it) without any effect. 8-bit text through a
 * pre-scan that passes "<", ">" and the text as they are, to a stream with nothing
 * pending, nothing left over, no streams or capture of its own and no end in sight. */
bool Quiet(const scan_obj *obj, const unsigned char *start, long consumed, int encoding,
           bool hold)
{
    const scan_ctx *s = obj->ctx;
    if (!hold || encoding != BT_MODE_8 || obj->pending != 0 || s->wpos != s->data ||
        s->objs != nullptr || (s->mask & (SCAN_MASK_EOF | SCAN_MASK_CAPTURE | SCAN_MASK_STALLED)) != 0 ||
        (s->sniffed_encoding != -1 && s->sniffed_encoding != BT_MODE_8) ||
        consumed > static_cast<long>(INT32_MAX / 2) - static_cast<long>(obj->quiet))
        return false;
    if (obj->scanner == scan_asp_buf_for_active_content && obj->pre_scan == pre_scan_copy)
        return sapscan_asp_reads_quietly(s, start, consumed);
    if (obj->scanner == scan_bin_buf_for_active_content &&
        (obj->pre_scan == pre_scan_copy || obj->pre_scan == pre_scan_strip_nul))
        return sapscan_html_reads_quietly(s, start, consumed);
    return false;
}

/* Whether streams forked by this reading (fed from here, not the sniffed one) live. */
bool HasForkedStreams(const scan_ctx *ctx)
{
    for (const scan_obj *obj = ctx->objs; obj != nullptr; obj = obj->next) {
        if (obj->ctx->kind >= 2 && (obj->ctx->mask & SCAN_MASK_STALLED) == 0)
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

int pre_scan_strip_nul(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                       uint32_t)
{
    *produced = 0;
    if (ctx == nullptr || in == nullptr || length <= 0)
        return 0;
    const int unit = sapscan_unit(encoding);
    const unsigned char *p = static_cast<const unsigned char *>(in);
    const unsigned char *end = p + (length / unit) * unit;
    unsigned char *out = ctx->wpos;
    if (unit == 1) {
        /* Runs between NULs at a time. */
        while (p < end && out < ctx->buf_end) {
            size_t room = static_cast<size_t>(ctx->buf_end - out);
            size_t left = static_cast<size_t>(end - p);
            size_t n = left < room ? left : room;
            const void *nul = memchr(p, 0, n);
            size_t run = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - p) : n;
            memcpy(out, p, run);
            out += run;
            p += run;
            if (nul != nullptr)
                p++;
        }
        *produced = static_cast<int>(out - ctx->wpos);
        ctx->wpos = out;
        return static_cast<int>(p - static_cast<const unsigned char *>(in));
    }
    while (p < end && ctx->buf_end - out >= unit) {
        if (sapscan_char(p, encoding) != 0) {
            memcpy(out, p, static_cast<size_t>(unit));
            out += unit;
        }
        p += unit;
    }
    *produced = static_cast<int>(out - ctx->wpos);
    ctx->wpos = out;
    return static_cast<int>(p - static_cast<const unsigned char *>(in));
}

int scan_bin_buf_for_active_content(scan_ctx *ctx, const unsigned char *hist,
                                    const unsigned char *text, long length,
                                    const unsigned char **pos, int encoding)
{
    if (ctx == nullptr || pos == nullptr || *pos == nullptr)
        return 0;
    const unsigned char *start = *pos;
    if (ctx->refused_marks != 0 && At(ctx, start) > static_cast<intmax_t>(ctx->refused_at)) {
        /* Past the construct whose fork was refused: a later one may ask again. */
        ctx->mask &= ~ctx->refused_marks;
        ctx->refused_marks = 0;
    }
    const uint32_t state_before = ctx->state;
    const uint64_t mask_before = ctx->mask;
    const int unit = sapscan_unit(encoding);
    int r;
    if (ctx->reading_ended) {
        /* The markup reading is over; the streams it forked read on. */
        const long whole_units = text != nullptr && length > 0 ? length - length % unit : 0;
        if (whole_units <= 0 || start < text || start >= text + whole_units)
            return 0;
        *pos = text + whole_units;
        r = 0;
    } else {
        r = scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
        if (r > 0)
            return r;
    }
    long consumed = *pos > start ? static_cast<long>(*pos - start) : 0;
    if (unit != 1)
        consumed -= consumed % unit;
    const bool whole = start + consumed >= text + length;
    /* Quiet text may wait in the forking reading's buffer only while that stays whole
     * (up to a step that ends its piece or asks for more input) and the next step starts
     * where this one ended. */
    const bool hold = !whole && r < 0 && *pos >= start;
    for (scan_obj *obj = ctx->objs, *next = nullptr; obj != nullptr; obj = next) {
        next = obj->next;
        scan_ctx *s = obj->ctx;
        if (s->kind == SCAN_KIND_SNIFFED || s->kind < 2)
            continue; /* fed by the context machinery */
        if ((s->mask & SCAN_MASK_STALLED) != 0) {
            RemoveStream(ctx, obj, 0);
            continue;
        }
        if (whole && (ctx->mask & SCAN_MASK_EOF) != 0)
            s->mask |= SCAN_MASK_EOF;
        if (obj->pending > 0 &&
            (hist == nullptr || static_cast<long>(obj->pending) > start - hist)) {
            SCANCTRL_LOG(KESP_LOG_DEBUG, ": scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n",
                         s->kind, s->depth, static_cast<int>(obj->pending), At(ctx, start),
                         static_cast<intmax_t>(ctx->total));
            s->mask |= SCAN_MASK_STALLED;
            RemoveStream(ctx, obj, 0);
            continue;
        }
        if (Quiet(obj, start, consumed, encoding, hold)) {
            obj->quiet += static_cast<uint32_t>(consumed);
            continue;
        }
        if (obj->quiet > 0 && obj->scanner == scan_asp_buf_for_active_content) {
            /* The server-script reading never looks back: what it skips quietly goes in
             * one piece with the step's text. */
            obj->pending = obj->quiet;
            obj->quiet = 0;
        } else if (obj->quiet > 0) {
            /* What it would have read without effect goes first, as a piece of its own,
             * so the step's text finds the stream (its history, where its look-backs
             * and rewinds reach) as lockstep feeding leaves it. */
            int none = 0;
            scan_next_buf(s, obj->pre_scan, obj->scanner, start - obj->quiet,
                          static_cast<int>(obj->quiet), encoding, encoding, 0u, &none);
            obj->quiet = 0;
        }
        const unsigned char *from = start - obj->pending;
        long offered = static_cast<long>(start + consumed - from);
        int found = 0;
        int used = scan_next_buf(s, obj->pre_scan, obj->scanner, from, static_cast<int>(offered),
                                 encoding, encoding, (s->mask & SCAN_MASK_EOF) != 0 ? 1u : 0u,
                                 &found);
        if (used < 0 || used > offered)
            used = static_cast<int>(offered);
        obj->pending = static_cast<uint32_t>(offered - used);
        if (found <= 0)
            continue;
        if (s->kind == 6 || s->kind == 10) {
            int32_t &hit = s->kind == 6 ? ctx->comment_hit : ctx->quote_hit;
            s->mask |= SCAN_MASK_STALLED;
            if (hit == 0)
                hit = found;
            RemoveStream(ctx, obj, found);
            continue;
        }
        return found;
    }
    if (r <= FORK_SERVER_SCRIPT && r >= FORK_OPEN_QUOTE)
        MakeStream(ctx, r, hist, *pos, encoding);
    if (r < 0 && *pos == start && ctx->state == state_before && ctx->mask == mask_before &&
        HasForkedStreams(ctx)) {
        /* The markup reading got stuck here. The stall rule would end the whole context,
         * and with it the streams that read the same text their own way: end only the
         * markup reading and go on feeding them. */
        SCANCTRL_LOG(KESP_LOG_ERR,
                     "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n",
                     ctx->kind, ctx->depth, ctx->state, static_cast<uintmax_t>(ctx->mask),
                     At(ctx, start), static_cast<intmax_t>(ctx->total));
        ctx->reading_ended = 1;
        return scan_bin_buf_for_active_content(ctx, hist, text, length, pos, encoding);
    }
    return r;
}

}  // extern "C"
