/* Streaming scan context of the active-content scanners: context trees, the driver
 * loops, encoding sniffing, the pre-scans that decode text on its way into a context, the
 * XSLT output callbacks and the tables built at the module's start (sapscan_scan.h). */
#define SCANCTRL_LOG_SRC "sapscan_scan"

#include "sapscan_scan.h"

#include <stdlib.h>
#include <string.h>

#include "scanctrl_log.h"

namespace {

// The first kHist bytes of every buffer are reserved in front of data, so Compact can keep that
// much consumed text as history; scan_buf hands its start (keep) to each scanner as the second
// argument.
const int64_t kHist = SCAN_HIST_SIZE;
const uint32_t kSpareMax = 16; /* freed contexts a tree keeps for reuse */

// Bytes per character: 2 for the two 16-bit modes, 1 for every other mode.
int UnitOf(int encoding)
{
    return encoding == BT_MODE_LE16 || encoding == BT_MODE_BE16 ? 2 : 1;
}

/* Offset in the context's stream of a position in its buffer. */
intmax_t StreamAt(const scan_ctx *ctx, const unsigned char *p)
{
    // total counts every byte produced into the context and wpos ends them, so a position maps
    // back by subtracting what lies after it: total 1000 with p 40 bytes before wpos gives 960.
    return static_cast<intmax_t>(ctx->total) - static_cast<intmax_t>(ctx->wpos - p);
}

/* Keeps up to 64 consumed bytes before p as history against data and moves the
 * unconsumed text [p, wpos) to data. */
void Compact(scan_ctx *ctx, const unsigned char *p)
{
    // Clamped to the live text [data, wpos] so both copies below stay inside the buffer.
    if (p < ctx->data)
        p = ctx->data;
    if (p > ctx->wpos)
        p = ctx->wpos;
    // keep marks the oldest valid history byte, so history never reaches before it. With no
    // history yet (keep == data) and p 100 bytes into data, behind is 100 and n is capped at
    // kHist.
    int64_t behind = p - ctx->keep;
    size_t n = static_cast<size_t>(behind < kHist ? behind : kHist);
    // The history copy runs first and writes only below data, so the unconsumed text at p (never
    // below data after the clamp) is intact for the second copy. With p == data nothing moves,
    // since keep then already lies at most kHist below data.
    if (n > 0 && p != ctx->data)
        memmove(ctx->data - n, p - n, n);
    ctx->keep = ctx->data - n;
    size_t rest = static_cast<size_t>(ctx->wpos - p);
    if (rest > 0 && p != ctx->data)
        memmove(ctx->data, p, rest);
    ctx->wpos = ctx->data + rest;
}

/* The character of a finished reference number, at wpos when there is room. 0 when the
 * room is too small (the number stays pending). */
bool PutPending(scan_ctx *ctx, int encoding, int drop)
{
    uint32_t v = ctx->value;
    // With drop set, a finished reference to tab, LF or CR is swallowed: nothing is written, but
    // the reference is still closed below.
    if (!(drop && (v == 9 || v == 10 || v == 13))) {
        int w = bt_put_value(ctx->wpos, static_cast<int>(ctx->buf_end - ctx->wpos), v, encoding);
        // A zero width is taken as no room: value and both reference flags stay set, so the number
        // stays open for a later call.
        if (w == 0)
            return false;
        ctx->wpos += w;
    }
    ctx->value = 0;
    ctx->mask &= ~(SCAN_MASK_HEX_REF | SCAN_MASK_DEC_REF);
    return true;
}

int Room(const scan_ctx *ctx)
{
    // Callers take the room as int, so a larger room is capped at INT32_MAX instead of turning
    // negative.
    int64_t room = ctx->buf_end - ctx->wpos;
    return room > INT32_MAX ? INT32_MAX : static_cast<int>(room);
}

/* Text of up to 64 bytes for a log line. */
int Shown(int n)
{
    return n > 64 ? 64 : n;
}

/* The reading a context belongs to: the root or the stream it is reached from through
 * `child` links (its nested readings belong to it). */
const scan_ctx *ReadingOf(const scan_ctx *ctx)
{
    // Only a child link continues a reading: a stream context has its owner as parent but is not
    // the owner's child, so the climb stops at the first stream, or at the root.
    while (ctx->parent != nullptr && ctx->parent->child == ctx)
        ctx = ctx->parent;
    return ctx;
}

/* The deepest stream below ctx that lies deeper than `below` (the sniffed 16-bit reading
 * excepted), or none. */
scan_obj *DeepestStream(scan_ctx *ctx, int below, scan_obj *best)
{
    // Walks ctx and its chain of nested readings; each stream hanging off them is checked and then
    // searched recursively, so streams of streams are reached too.
    for (; ctx != nullptr; ctx = ctx->child) {
        for (scan_obj *obj = ctx->objs; obj != nullptr; obj = obj->next) {
            // Sniffed 16-bit readings are never chosen. Ties keep the first stream found, since
            // only a strictly deeper one replaces best.
            if (obj->ctx->kind != SCAN_KIND_SNIFFED && obj->ctx->depth > below &&
                (best == nullptr || obj->ctx->depth > best->ctx->depth))
                best = obj;
            best = DeepestStream(obj->ctx, below, best);
        }
    }
    return best;
}

/* Room in a full tree for `needed` more contexts of a nested reading: made by dropping the
 * deepest streams below the reading that asks. A reading never loses its nested readings
 * to the alternative readings forked after it, and the main reading (the root) to none
 * of them. Only streams deeper than the asking reading go: those are never being fed
 * while it reads (a reading feeds its streams after its own step, and its forking
 * readings hold no stream deeper than itself). */
bool MakeRoom(scan_ctx *parent, int needed)
{
    // Streams at or above the asking reading's depth, including the stream it is reached from, are
    // never candidates.
    scan_ctx *root = parent->root;
    const int below = ReadingOf(parent)->depth;
    // Loops until ctx_count plus needed fits in SCAN_MAX_CTX; one victim can free several slots,
    // since scan_free_obj frees its whole subtree and each freed context lowers the count.
    while (root->ctx_count > SCAN_MAX_CTX - needed) {
        scan_obj *victim = DeepestStream(root, below, nullptr);
        // No stream is left that may go, so the new context is refused.
        if (victim == nullptr)
            return false;
        scan_ctx *forking = victim->ctx->parent;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:scan_new_ctx(): dropped stream ctx(%d,%d) for a nested reading\n",
                     parent->kind, parent->depth, victim->ctx->kind, victim->ctx->depth);
        // The dropped stream's fork_mark bits are cleared from its owner's mask, so the owner no
        // longer carries the mark of a stream it has lost.
        if (forking != nullptr)
            forking->mask &= ~victim->fork_mark;
        scan_free_obj(victim);
    }
    return true;
}

// Declared ahead for the C entry below; for_stream is true only from scan_new_obj, and such
// contexts never drop other streams to find room.
scan_ctx *NewCtx(scan_ctx *parent, uint32_t size, int copy, bool for_stream);

}  // namespace

extern "C" {

scan_ctx *scan_new_ctx(scan_ctx *parent, uint32_t size, int copy)
{
    return NewCtx(parent, size, copy, false);
}

}  // extern "C"

namespace {

scan_ctx *NewCtx(scan_ctx *parent, uint32_t size, int copy, bool for_stream)
{
    // The buffer must hold more than the kHist history bytes; a size of kHist or less leaves no
    // room for text and is refused.
    if (size <= static_cast<uint32_t>(kHist))
        return nullptr;
    // Only a full tree (ctx_count at SCAN_MAX_CTX or above) needs room made; a new root is never
    // limited.
    if (parent != nullptr && parent->root->ctx_count > SCAN_MAX_CTX - 1) {
        // Copying a parent that has a nested reading also builds a child for it below, so two
        // slots are needed.
        const int needed = (copy & 1) != 0 && parent->child != nullptr ? 2 : 1;
        // In a full tree a stream is refused outright; a nested reading fails only if MakeRoom
        // finds no stream it may drop.
        if (for_stream || !MakeRoom(parent, needed))
            return nullptr;
    }
    scan_ctx *ctx;
    scan_ctx *root = parent != nullptr ? parent->root : nullptr;
    // Only child-block contexts are recycled: a spare keeps its buffer, and scan_free_ctx parks
    // only contexts whose buffer is exactly SCAN_CHILD_BLOCK bytes.
    if (root != nullptr && size == SCAN_CHILD_BLOCK && root->spare != nullptr) {
        ctx = root->spare;
        root->spare = ctx->spare;
        root->spare_count--;
        unsigned char *buf = ctx->buf;
        memset(ctx, 0, sizeof(*ctx));
        ctx->buf = buf;
    } else {
        ctx = static_cast<scan_ctx *>(calloc(1, sizeof(scan_ctx)));
        if (ctx == nullptr)
            return nullptr;
        ctx->buf = static_cast<unsigned char *>(malloc(size));
        if (ctx->buf == nullptr) {
            free(ctx);
            return nullptr;
        }
    }
    // The root counts itself; every other context adds one to its root's count, which
    // scan_free_ctx takes back.
    if (parent == nullptr) {
        ctx->root = ctx;
        ctx->ctx_count = 1;
    } else {
        ctx->root = parent->root;
        ctx->root->ctx_count++;
        ctx->depth = static_cast<uint8_t>(parent->depth + 1);
        ctx->parent = parent;
        // A plain new context starts at state 0 and inherits only these two mask bits and the
        // container id; the full copy below overrides this.
        ctx->mask = parent->mask & (SCAN_MASK_INHERIT_35 | SCAN_MASK_INHERIT_37);
        ctx->container_id = parent->container_id;
    }
    // -1 means not yet sniffed; scan_next_buf keeps sniffing until it gets a decision.
    ctx->sniffed_encoding = -1;
    ctx->buf_size = size;
    ctx->hist = ctx->buf;
    // [buf, data) is the history area, text is appended at wpos, and keep == data means no history
    // yet.
    ctx->data = ctx->keep = ctx->wpos = ctx->buf + kHist;
    ctx->buf_end = ctx->buf + size;
    // Copy bit 0 makes the new context resume the parent's scan state (every mask bit, state,
    // value, tag, container); the buffered text is not copied.
    if (parent != nullptr && (copy & 1) != 0) {
        ctx->mask = parent->mask;
        ctx->state = parent->state;
        ctx->value = parent->value;
        ctx->tag_id = parent->tag_id;
        ctx->container_id = parent->container_id;
        // The parent's nested reading is mirrored by a fresh child-block context with the same
        // scan state; for_stream is passed on, so a stream copy fails rather than dropping another
        // stream.
        if (parent->child != nullptr) {
            scan_ctx *child = NewCtx(ctx, SCAN_CHILD_BLOCK, 0, for_stream);
            if (child == nullptr) {
                // The half-built copy goes through scan_free_ctx, which also returns its slot to
                // the root's count.
                scan_free_ctx(ctx);
                return nullptr;
            }
            child->container_id = parent->child->container_id;
            child->state = parent->child->state;
            child->mask = parent->child->mask;
            child->value = parent->child->value;
            child->tag_id = parent->child->tag_id;
            ctx->child = child;
        }
    }
    return ctx;
}

}  // namespace

extern "C" {

void scan_free_ctx(scan_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    // Nested readings and every stream subtree go first, each returning its count to the root;
    // stream entries need no unlinking since the whole list goes.
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    while (ctx->objs != nullptr) {
        scan_obj *obj = ctx->objs;
        ctx->objs = obj->next;
        scan_free_ctx(obj->ctx);
        free(obj);
    }
    scan_ctx *root = ctx->root;
    if (root != nullptr && root->ctx_count > 0)
        root->ctx_count--;
    free(ctx->capture);
    ctx->capture = nullptr;
    // A non-root child-block context is parked with its buffer on the root's spare list, at most
    // kSpareMax of them, for NewCtx to reuse.
    if (root != nullptr && root != ctx && ctx->buf_size == SCAN_CHILD_BLOCK &&
        root->spare_count < kSpareMax) {
        ctx->spare = root->spare;
        root->spare = ctx;
        root->spare_count++;
        return;
    }
    // The children and streams freed above may have been parked on this very list, so draining it
    // now releases them too.
    if (root == ctx) {
        /* The whole tree is gone by now: its spares go with the root. */
        while (ctx->spare != nullptr) {
            scan_ctx *spare = ctx->spare;
            ctx->spare = spare->spare;
            free(spare->buf);
            free(spare);
        }
    }
    free(ctx->buf);
    free(ctx);
}

scan_obj *scan_new_obj(scan_ctx *parent, int copy, pre_scan_func_t pre_scan, scan_func_t scanner)
{
    // calloc leaves prev and next null; linking the object into parent->objs is up to the caller,
    // as scan_next_buf does.
    scan_obj *obj = static_cast<scan_obj *>(calloc(1, sizeof(scan_obj)));
    if (obj == nullptr)
        return nullptr;
    // Stream contexts are always child-block sized and made with for_stream set, so in a full tree
    // this returns null instead of dropping another stream.
    obj->ctx = NewCtx(parent, SCAN_CHILD_BLOCK, copy, true);
    if (obj->ctx == nullptr) {
        free(obj);
        return nullptr;
    }
    obj->pre_scan = pre_scan;
    obj->scanner = scanner;
    return obj;
}

void scan_free_obj(scan_obj *obj)
{
    if (obj == nullptr)
        return;
    scan_ctx *parent = obj->ctx != nullptr ? obj->ctx->parent : nullptr;
    // With no prev the object is unlinked as head only if the owner's list starts with it, so an
    // object never linked leaves the list untouched.
    if (obj->prev != nullptr)
        obj->prev->next = obj->next;
    else if (parent != nullptr && parent->objs == obj)
        parent->objs = obj->next;
    if (obj->next != nullptr)
        obj->next->prev = obj->prev;
    scan_free_ctx(obj->ctx);
    free(obj);
}

int scan_increase_buf(scan_ctx *ctx, uint32_t extra)
{
    // A null context or a size overflowing 32 bits fails with -12 and leaves the buffer unchanged.
    if (ctx == nullptr || extra > UINT32_MAX - ctx->buf_size)
        return -12;
    // Pointers are saved as offsets because realloc may move the block; data keeps its offset, so
    // history stays in front and the new room appears at the end.
    ptrdiff_t keep = ctx->keep - ctx->buf;
    ptrdiff_t wpos = ctx->wpos - ctx->buf;
    ptrdiff_t data = ctx->data - ctx->buf;
    uint32_t size = ctx->buf_size + extra;
    unsigned char *buf = static_cast<unsigned char *>(realloc(ctx->buf, size));
    if (buf == nullptr)
        return -12;
    ctx->buf = ctx->hist = buf;
    ctx->buf_size = size;
    ctx->keep = buf + keep;
    ctx->wpos = buf + wpos;
    ctx->data = buf + data;
    ctx->buf_end = buf + size;
    return 0;
}

int scan_buf(scan_ctx *ctx, scan_func_t scanner, int encoding)
{
    if (ctx == nullptr || scanner == nullptr)
        return 0;
    // STALLED is set below when a scanner makes no progress; from then on each call only discards
    // what was appended.
    if ((ctx->mask & SCAN_MASK_STALLED) != 0) {
        /* The reading stopped where it got stuck (or was marked finished): the rest of
         * its text is dropped, never read again from an older position. */
        Compact(ctx, ctx->wpos);
        return 0;
    }
    const unsigned char *p = ctx->data;
    for (;;) {
        const unsigned char *e = ctx->wpos;
        if (p >= e)
            return 0;
        SCANCTRL_LOG(KESP_LOG_NOTICE,
                     "[%d:%d]:active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd\n",
                     ctx->kind, ctx->depth, static_cast<long>(p - ctx->data),
                     static_cast<long>(e - p), ctx->state, static_cast<uintmax_t>(ctx->mask),
                     StreamAt(ctx, p), static_cast<intmax_t>(ctx->total));
        const unsigned char *before = p;
        uint32_t state = ctx->state;
        uint64_t mask = ctx->mask;
        // As used here: a positive rc is a finding, 0 asks for more input with p at the first byte
        // still needed, and a negative rc asks to be called again from p.
        int rc = scanner(ctx, ctx->keep, p, static_cast<long>(e - p), &p, encoding);
        SCANCTRL_LOG(KESP_LOG_NOTICE,
                     "[%d:%d]:active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd\n",
                     ctx->kind, ctx->depth, static_cast<long>(p - ctx->data),
                     static_cast<long>(ctx->wpos - p), rc, ctx->state,
                     static_cast<uintmax_t>(ctx->mask), StreamAt(ctx, p),
                     static_cast<intmax_t>(ctx->total));
        if (rc > 0)
            return rc;
        if (rc == 0) {
            // Text from p on is moved to data, so the next piece appends behind it and the scanner
            // sees it again.
            Compact(ctx, p);
            return 0;
        }
        // Everything consumed: compacting empties the text area before the negative rc goes back.
        if (p == ctx->wpos) {
            Compact(ctx, p);
            return rc;
        }
        // A negative rc with position, state and mask all unchanged would repeat forever; the
        // context is marked stalled and left uncompacted, and the next call drops its text.
        if (p == before && ctx->state == state && ctx->mask == mask) {
            SCANCTRL_LOG(KESP_LOG_ERR,
                         "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n",
                         ctx->kind, ctx->depth, ctx->state, static_cast<uintmax_t>(ctx->mask),
                         StreamAt(ctx, p), static_cast<intmax_t>(ctx->total));
            ctx->mask |= SCAN_MASK_STALLED;
            return rc;
        }
        if (p > ctx->wpos)
            return rc;
        if (p < ctx->data)
            p = ctx->data; /* a scanner never steps back before its piece */
    }
}

int scan_next_buf(scan_ctx *ctx, pre_scan_func_t pre_scan, scan_func_t scanner, const void *in,
                  int length, int in_encoding, int scan_encoding, uint32_t flags, int *result)
{
    // *result carries an earlier finding between calls and is shared with the sniffed stream fed
    // below.
    int dummy = 0;
    if (result == nullptr)
        result = &dummy;
    if (length < 0 || in == nullptr)
        length = 0;
    if (ctx == nullptr) {
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[NULL]:invalid context\n");
        return *result <= 0 ? 0 : length;
    }
    // 16-bit input is cut to whole units, so an odd last byte is never reported as consumed.
    if (in_encoding == BT_MODE_LE16 || in_encoding == BT_MODE_BE16)
        length &= ~1;
    int room = Room(ctx);
    // The buffer grows by exactly the shortfall: room 100 and length 250 give extra 150, making
    // the room equal to length.
    if (length > room) {
        uint32_t extra = static_cast<uint32_t>(length - room);
        int rc = scan_increase_buf(ctx, extra);
        if (rc != 0) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind,
                         ctx->depth, static_cast<int>(extra), rc);
            // When growing fails, the whole input is reported as consumed without being scanned.
            return length;
        }
        SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind,
                     ctx->depth, static_cast<int>(extra), static_cast<long>(ctx->buf_end - ctx->wpos),
                     static_cast<int>(ctx->buf_size));
    }
    int produced = 0;
    int consumed = pre_scan != nullptr
                       ? pre_scan(ctx, in, length, &produced, in_encoding, flags)
                       : 0;
    // A pre-scan answer outside [0, length] is read as all input consumed.
    if (consumed < 0 || consumed > length)
        consumed = length;
    if (produced < 0)
        produced = 0;
    /* On the last call a text still waiting for its encoding to be sniffed is decided:
     * it would otherwise never be scanned. */
    bool decide_now = (flags & 1) != 0 && scan_encoding == -1 && ctx->sniffed_encoding == -1 &&
                      ctx->wpos > ctx->data;
    // Nothing to scan: the return reports the consumed count, or all input once a finding is
    // known.
    if (produced == 0 && !decide_now)
        return *result > 0 ? length : consumed;
    // total counts decoded bytes, not raw input; the new text ends at wpos, so it starts produced
    // bytes before it.
    ctx->total += static_cast<uint64_t>(produced);
    const unsigned char *fresh = ctx->wpos - produced;

    scan_ctx *parent = ctx->parent;
    // With capture set, the new text is appended NUL-terminated to the parent's capture while it
    // stays within SCAN_CAPTURE_MAX; a failed realloc keeps the old capture and skips only this
    // piece.
    if ((ctx->mask & SCAN_MASK_CAPTURE) != 0 && parent != nullptr && produced > 0 &&
        parent->capture_len + static_cast<uint32_t>(produced) <= SCAN_CAPTURE_MAX) {
        char *grown = static_cast<char *>(realloc(parent->capture, parent->capture_len + produced + 1));
        if (grown != nullptr) {
            memcpy(grown + parent->capture_len, fresh, static_cast<size_t>(produced));
            parent->capture = grown;
            parent->capture_len += static_cast<uint32_t>(produced);
            grown[parent->capture_len] = '\0';
        }
    }

    // Once 16-bit is sniffed, each new piece also goes raw to the first sniffed stream in the
    // list, which scans it in that encoding.
    if (ctx->sniffed_encoding == BT_MODE_LE16 || ctx->sniffed_encoding == BT_MODE_BE16) {
        int sniffed = ctx->sniffed_encoding;
        for (scan_obj *obj = ctx->objs; obj != nullptr; obj = obj->next) {
            if (obj->ctx->kind == SCAN_KIND_SNIFFED) {
                /* Bytes go over as they come (as 8-bit input): a piece that ends inside
                 * a 16-bit unit must not lose its odd byte. */
                if (produced > 0)
                    scan_next_buf(obj->ctx, pre_scan_copy, scanner, fresh, produced, BT_MODE_8,
                                  sniffed, 0, result);
                break;
            }
        }
    } else if (scan_encoding == -1 && ctx->sniffed_encoding == -1) {
        // Sniffing judges all text buffered since data, so pieces that arrived while undecided are
        // judged together.
        int sniffed = sniff_encoding(ctx->data, static_cast<int>(ctx->wpos - ctx->data),
                                     decide_now ? 1 : 0);
        ctx->sniffed_encoding = sniffed;
        // Undecided: the text stays buffered unscanned and is judged again with the next piece.
        if (sniffed == -1)
            return *result > 0 ? length : consumed;
        // For 16-bit text a second reading is forked: the stream scans the same bytes as 16-bit
        // while this context goes on scanning them as 8-bit (scan_encoding -1 becomes 0 below).
        if (sniffed == BT_MODE_LE16 || sniffed == BT_MODE_BE16) {
            scan_obj *obj = scan_new_obj(ctx, 0, pre_scan_copy, scanner);
            if (obj != nullptr) {
                obj->ctx->kind = SCAN_KIND_SNIFFED;
                SCANCTRL_LOG(KESP_LOG_NOTICE,
                             "[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n",
                             ctx->kind, ctx->depth, obj->ctx->kind, obj->ctx->depth,
                             StreamAt(ctx, ctx->data), static_cast<intmax_t>(ctx->total));
                // Pushed at the head of objs, which is why scan_eval_ctx meets the newest stream
                // first.
                obj->next = ctx->objs;
                if (ctx->objs != nullptr)
                    ctx->objs->prev = obj;
                ctx->objs = obj;
                // The stream gets every byte buffered so far, from data to wpos, so it starts at
                // the same point as this context.
                scan_next_buf(obj->ctx, pre_scan_copy, scanner, ctx->data,
                              static_cast<int>(ctx->wpos - ctx->data), BT_MODE_8, sniffed, 0,
                              result);
            }
        }
    }
    // A finding from the sniffed stream, through the shared result, skips scanning this context.
    if (*result <= 0)
        *result = scan_buf(ctx, scanner, scan_encoding == -1 ? 0 : scan_encoding);
    return *result > 0 ? length : consumed;
}

int sniff_encoding(const void *text, int length, int decide)
{
    const unsigned char *p = static_cast<const unsigned char *>(text);
    if (p == nullptr || length <= 0)
        return decide ? 0 : -1;
    // Only the first 128 bytes count; with that many the answer is always decided.
    int n = length < 128 ? length : 128;
    if (length >= 128)
        decide = 1;
    int even = 0, odd = 0;
    int at = 0;
    for (int pair = 1; at + 1 < n; pair++, at += 2) {
        if (p[at] == 0)
            even++;
        if (p[at + 1] == 0)
            odd++;
        // Eight bytes without a single zero are taken as 8-bit text at once.
        if (pair == 4 && even == 0 && odd == 0)
            return 0;
        // Many zeros on both sides fit neither 16-bit order, so the text is read as 8-bit.
        if (even > 3 && odd > 3)
            return 0;
    }
    if (at < n && p[at] == 0)
        even++;
    // Undecided calls answer only the clear 8-bit case; 16-bit needs 128 bytes or the final call.
    if (!decide)
        return even > 3 && odd > 3 ? 0 : -1;
    // "a\0b\0c\0d\0" decided gives n 8, odd 4, even 0, and 2*4 > 8/2, so LE16: zeros at odd
    // offsets on over half the pairs, at most 3 at even ones. The mirror test gives BE16, anything
    // else 8-bit.
    if (even <= 3 && 2 * odd > n / 2)
        return BT_MODE_LE16;
    if (odd <= 3 && 2 * even > n / 2)
        return BT_MODE_BE16;
    return 0;
}

int sapscan_get_encoding(KXIOPlugIn *io, int *sniffed)
{
    int dummy = 0;
    if (sniffed == nullptr)
        sniffed = &dummy;
    *sniffed = 0;
    if (io == nullptr || io->cf_Seek == nullptr || io->cf_Read == nullptr)
        return 0;
    int32_t pos = -1;
    // A failed seek or a position other than 0 answers 8-bit with *sniffed 0.
    if (io->cf_Seek(io->priv, 0, &pos, 0) != 0 || pos != 0)
        return 0;
    char head[128];
    uint32_t count = 0;
    if (io->cf_Read(io->priv, head, sizeof(head), &count) != 0 || count == 0)
        return 0;
    if (count > sizeof(head))
        count = sizeof(head);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(head);
    // A UTF-8 byte-order mark answers 8-bit; each 16-bit mark sets both the result and *sniffed.
    if (count >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return 0;
    if (count >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        *sniffed = BT_MODE_LE16;
        return BT_MODE_LE16;
    }
    if (count >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        *sniffed = BT_MODE_BE16;
        return BT_MODE_BE16;
    }
    // Without a mark the result stays 0 and only *sniffed carries the guess; the source position
    // is left after the bytes read.
    int guess = sniff_encoding(head, static_cast<int>(count), 1);
    *sniffed = guess < 0 ? 0 : guess;
    return 0;
}

/* The first positive deferred finding of the root, else of its streams (newest first). */
static int scan_eval_ctx(scan_ctx *root)
{
    // Checks the root, then each stream in the root's own objs list in list order; nested readings
    // and streams of streams are not consulted.
    for (scan_obj *obj = nullptr;;) {
        scan_ctx *ctx = obj == nullptr ? root : obj->ctx;
        int which = -1, value = 0;
        // A comment hit takes precedence over a quote hit within one context.
        if (ctx->comment_hit > 0) {
            which = 0;
            value = ctx->comment_hit;
        } else if (ctx->quote_hit > 0) {
            which = 1;
            value = ctx->quote_hit;
        }
        if (which >= 0) {
            SCANCTRL_LOG(KESP_LOG_NOTICE, "scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", which,
                         value, ctx->kind, ctx->depth);
            return value;
        }
        obj = obj == nullptr ? root->objs : obj->next;
        if (obj == nullptr)
            return 0;
    }
}

int scan_file(KXIOPlugIn *io, const char *name, long max_len, int encoding, scan_func_t scanner)
{
    // A small positive max_len sizes the root to max_len plus the history area (max_len 1000 gives
    // 1000 + SCAN_HIST_SIZE); 0, negative or large values get SCAN_ROOT_BLOCK.
    uint32_t size = max_len > 0 && max_len < SCAN_ROOT_BLOCK - SCAN_HIST_SIZE
                        ? static_cast<uint32_t>(max_len + SCAN_HIST_SIZE)
                        : SCAN_ROOT_BLOCK;
    scan_ctx *root = scan_new_ctx(nullptr, size, 0);
    if (root == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "scan_new_ctx() failed\n");
        return 0;
    }
    root->name = name;
    int r = 0;
    int32_t pos = -1;
    int rc = io != nullptr && io->cf_Seek != nullptr ? io->cf_Seek(io->priv, 0, &pos, 0) : -1;
    // A failed seek skips reading, but the end-of-input scan below still runs on the empty buffer.
    if (rc != 0 || pos != 0) {
        SCANCTRL_LOG(KESP_LOG_ERR, "kxioplugin->cf_Seek() = %d failed: %d\n", pos, rc);
    } else {
        // max_len 0 reads to the end, a positive one stops after that many bytes, a negative one
        // reads nothing.
        while (max_len == 0 || (max_len > 0 && root->total < static_cast<uint64_t>(max_len))) {
            long room = static_cast<long>(root->buf_end - root->wpos);
            // The root never grows here: each read fills only the room compaction left. If the
            // scanner keeps a full buffer unconsumed, n is 0, nothing is read and the loop ends.
            long n = room;
            if (sctrl_debug_read_unit > 0 && sctrl_debug_read_unit < n)
                n = sctrl_debug_read_unit;
            if (max_len > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(max_len) - root->total)
                n = static_cast<long>(static_cast<uint64_t>(max_len) - root->total);
            uint32_t count = 0;
            rc = n > 0 && io->cf_Read != nullptr
                     ? io->cf_Read(io->priv, reinterpret_cast<char *>(root->wpos),
                                   static_cast<uint32_t>(n), &count)
                     : 0;
            // An error, end of data (count 0) or a count larger than asked ends reading.
            if (rc != 0 || count == 0 || count > static_cast<uint32_t>(n)) {
                SCANCTRL_LOG(KESP_LOG_DEBUG, "kxioplugin->cf_Read(%ld) = %d failed: %d\n", room,
                             static_cast<int>(count), rc);
                break;
            }
            root->wpos += count;
            root->total += count;
            // A finding frees the tree and returns without the end-of-input pass.
            r = scan_buf(root, scanner, encoding);
            if (r > 0) {
                SCANCTRL_LOG(KESP_LOG_NOTICE, "scna_file() EOF: found = %d\n", r);
                scan_free_ctx(root);
                return r;
            }
        }
    }
    // The EOF bit tells scanners no more input follows, so text they held back waiting for more
    // gets decided.
    root->mask |= SCAN_MASK_EOF;
    r = scan_buf(root, scanner, encoding);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "scna_file() EOF: scan_buf() = %d\n", r);
    // With no direct finding, the deferred hits recorded in the contexts decide.
    if (r <= 0) {
        int deferred = scan_eval_ctx(root);
        if (deferred > 0)
            r = deferred;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "scna_file() EOF: scan_eval_ctx() = %d\n", r);
    }
    scan_free_ctx(root);
    return r;
}

int pre_scan_copy(scan_ctx *ctx, const void *in, int length, int *produced, int, uint32_t)
{
    // Copies what fits and reports the rest as not consumed; scan_next_buf grows the buffer first,
    // so normally all of it fits.
    int n = length < Room(ctx) ? length : Room(ctx);
    if (n < 0 || in == nullptr)
        n = 0;
    if (n > 0)
        memcpy(ctx->wpos, in, static_cast<size_t>(n));
    ctx->wpos += n;
    *produced = n;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:copy(%d) = %d\n", ctx->kind, ctx->depth, length, n);
    return n;
}

int pre_scan_url_decode(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                        uint32_t flags)
{
    unsigned char *out = ctx->wpos;
    int room = Room(ctx);
    // room goes in as the capacity and comes back as the bytes written; the result is the input
    // consumed.
    int used = bt_url_decode(in, length, out, &room, encoding, flags);
    ctx->wpos += room;
    *produced = room;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:bt_url_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n",
                 ctx->kind, ctx->depth, encoding, flags, used, length, room, Shown(room),
                 reinterpret_cast<const char *>(out));
    return used;
}

int pre_scan_base64_decode(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                           uint32_t flags)
{
    unsigned char *out = ctx->wpos;
    int room = Room(ctx);
    int used = bt_base64_decode(in, length, out, &room, encoding, flags);
    ctx->wpos += room;
    *produced = room;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:bt_base64_decode(%d,%x) = in[%d/%d][%d]{%.*s}\n",
                 ctx->kind, ctx->depth, encoding, flags, used, length, room, Shown(room),
                 reinterpret_cast<const char *>(out));
    return used;
}

int pre_scan_utf7_decode(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                         uint32_t flags)
{
    // Bit 0x2 carries an unfinished UTF-7 run from the previous piece into the decoder, and its
    // value afterwards is saved in the mask for the next piece.
    uint32_t state = flags | ((ctx->mask & SCAN_MASK_UTF7_RUN) != 0 ? 0x2u : 0u);
    unsigned char *out = ctx->wpos;
    int room = Room(ctx);
    int used = bt_utf7_decode(in, length, out, &room, encoding, &state);
    if ((state & 0x2) != 0)
        ctx->mask |= SCAN_MASK_UTF7_RUN;
    else
        ctx->mask &= ~SCAN_MASK_UTF7_RUN;
    ctx->wpos += room;
    *produced = room;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:bt_utf7_decode(%d,%x) = in[%d/%d],out[%d]{%.*s}\n",
                 ctx->kind, ctx->depth, encoding, flags, used, length, room, Shown(room),
                 reinterpret_cast<const char *>(out));
    return used;
}

int strip_invalid_encoding(scan_ctx *ctx, const void *in, int length, int encoding, int hex,
                           int drop)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    int unit = UnitOf(encoding);
    if (p == nullptr || length < 0)
        length = 0;
    length -= length % unit;
    // Digits of this piece extend the value kept from earlier pieces; the result is stored as 32
    // bits.
    uint64_t value = ctx->value;
    int used = sapscan_reference_number(p, length, &value, encoding, hex ? 1 : 0);
    ctx->value = static_cast<uint32_t>(value);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:bt_decode_number(%ld,%d,%d) = 0x%x,%d\n", ctx->kind,
                 ctx->depth, static_cast<long>(length), encoding, hex, ctx->value, used);
    // All input was digits: the number may go on in the next piece, so it stays open and all input
    // counts as used.
    if (used >= length)
        return length;
    // A non-digit ends the number, and one ';' after it is consumed with it: if the digits end at
    // offset 2 of "65;x", at becomes 3.
    int at = used;
    uint32_t c = 0;
    bt_get_value(p + at, length - at, &c, encoding);
    if (c == ';')
        at += unit;
    // With no room for the character only the digits count as used, so the ';' is met again on the
    // next call, where the flags are still set.
    if (!PutPending(ctx, encoding, drop))
        return used;
    return at;
}

int pre_scan_html_decode(scan_ctx *ctx, const void *in, int length, int *produced, int encoding,
                         uint32_t flags)
{
    const unsigned char *p = static_cast<const unsigned char *>(in);
    // start lets produced cover both a finished reference and the decoded text; flags bit 0x2
    // drops tab, LF and CR references, bit 0x1 marks the last input.
    unsigned char *start = ctx->wpos;
    int unit = UnitOf(encoding);
    int drop = (flags & 0x2) != 0;
    if (p == nullptr || length < 0)
        length = 0;
    length -= length % unit;
    int used = 0;
    // A reference left open by an earlier piece is finished before normal decoding resumes.
    if ((ctx->mask & (SCAN_MASK_HEX_REF | SCAN_MASK_DEC_REF)) != 0) {
        used = strip_invalid_encoding(ctx, p, length, encoding,
                                      (ctx->mask & SCAN_MASK_HEX_REF) != 0, drop);
        if (used >= length) {
            // On the last input, the end of data ends the number, so its character is written now.
            if ((flags & 0x1) != 0 && (ctx->mask & (SCAN_MASK_HEX_REF | SCAN_MASK_DEC_REF)) != 0)
                PutPending(ctx, encoding, drop); /* the input ends the number */
            SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:continue stripping invalid encoding ...\n",
                         ctx->kind, ctx->depth);
            *produced = static_cast<int>(ctx->wpos - start);
            return used;
        }
    }
    unsigned char *out = ctx->wpos;
    int room = Room(ctx);
    int n = bt_html_decode(p + used, length - used, out, &room, encoding, flags);
    ctx->wpos += room;
    used += n;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n",
                 ctx->kind, ctx->depth, encoding, flags, used, length, room, Shown(room),
                 reinterpret_cast<const char *>(out));
    // With more than 13 bytes left, what follows is classified; type 20 is handled as a hex
    // reference and 21 as a decimal one, so their digits can span pieces.
    if (length - used > 13) {
        int type = bt_html_decode_get_type(p + used, length - used, encoding);
        if (type == 20 || type == 21) {
            int hex = type == 20;
            ctx->mask |= hex ? SCAN_MASK_HEX_REF : SCAN_MASK_DEC_REF;
            ctx->value = 0;
            // Skips the reference opener, 3 units for hex and 2 for decimal, to reach its digits.
            used += (hex ? 3 : 2) * unit;
            used += strip_invalid_encoding(ctx, p + used, length - used, encoding, hex, drop);
            // Input after a finished reference is not decoded in this call; the return value
            // leaves it unconsumed for the next one.
            if (used >= length) {
                if ((flags & 0x1) != 0 &&
                    (ctx->mask & (SCAN_MASK_HEX_REF | SCAN_MASK_DEC_REF)) != 0)
                    PutPending(ctx, encoding, drop);
                SCANCTRL_LOG(KESP_LOG_NOTICE, "[%d:%d]:continue stripping invalid encoding ...\n",
                             ctx->kind, ctx->depth);
            }
        }
    }
    *produced = static_cast<int>(ctx->wpos - start);
    return used;
}

int scan_html_xslt_result(const char *text, int length, void *output)
{
    scan_xslt_output *o = static_cast<scan_xslt_output *>(output);
    if (o == nullptr || o->ctx == nullptr || text == nullptr || length <= 0)
        return length;
    // After a finding the rest of the XSLT output is ignored, yet still reported as taken.
    if ((o->ctx->mask & SCAN_MASK_XSLT_FOUND) != 0)
        return length;
    SCANCTRL_LOG(KESP_LOG_NOTICE, "scan_html_xslt_result(): [%d]: %.*s\n", length, Shown(length),
                 text);
    int at = 0;
    while (at < length) {
        // Chunks stay within SCAN_ROOT_BLOCK - SCAN_HIST_SIZE; o->encoding serves as both input
        // and scan encoding, so sniffing happens only when it is -1.
        int chunk = length - at < SCAN_ROOT_BLOCK - SCAN_HIST_SIZE ? length - at
                                                                  : SCAN_ROOT_BLOCK - SCAN_HIST_SIZE;
        int result = 0;
        SCANCTRL_LOG(KESP_LOG_NOTICE, "scan_next_buf(%d): doing @%jd/%jd\n", chunk,
                     static_cast<intmax_t>(at), static_cast<intmax_t>(o->ctx->total));
        int used = scan_next_buf(o->ctx, pre_scan_copy, scan_html_buf_for_active_content,
                                 text + at, chunk, o->encoding, o->encoding, 0, &result);
        SCANCTRL_LOG(KESP_LOG_NOTICE, "scan_next_buf() = %d: done @%jd/%jd\n", result,
                     static_cast<intmax_t>(at + used), static_cast<intmax_t>(o->ctx->total));
        if (result > 0) {
            o->ctx->mask |= SCAN_MASK_XSLT_FOUND;
            break;
        }
        // A chunk with no progress ends feeding, so the loop cannot spin.
        if (used <= 0)
            break;
        at += used;
    }
    return length;
}

void scan_html_xslt_result_final(void *output)
{
    scan_xslt_output *o = static_cast<scan_xslt_output *>(output);
    if (o == nullptr || o->ctx == nullptr || (o->ctx->mask & SCAN_MASK_XSLT_FOUND) != 0)
        return;
    int result = 0;
    // Empty input with the final flag produces nothing, so this scans only when o->encoding is -1
    // and the sniff is still open, forcing that decision; the EOF bit is not set here.
    scan_next_buf(o->ctx, pre_scan_copy, scan_html_buf_for_active_content, "", 0, o->encoding,
                  o->encoding, 1, &result);
    SCANCTRL_LOG(KESP_LOG_NOTICE, "scan_next_buf() final: %d\n", result);
    if (result > 0)
        o->ctx->mask |= SCAN_MASK_XSLT_FOUND;
}

}  // extern "C"
