/* Back-end steps of the compile that need the whole document: the preload file, the
 * label fix-up of the type-definition program, the application-type port check, the
 * fltdef sort, the event index, the option blocks and the instruction fix-ups. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_asm.h"
#include "zvc_backend.h"
#include "zvc_internal.h"
#include "zvc_packet.h"
#include "zvc_payload.h"

using zvx::rec;

namespace zvc {

namespace {

constexpr uint32_t kRevision = 5058;
constexpr uint32_t kMajor = 12;
constexpr uint32_t kMinor = 6;
constexpr uint32_t kThird = 0;
constexpr uint32_t kBuild = 4123;
// Both the last four bytes of the preload file and the four bytes ending its mini part (at offset
// mini - 4) must hold this word, or the file is rejected.
constexpr uint32_t kMagic = 0xACFEEDAC;
constexpr size_t kPathMax = 1024;
// Jump target written when a label or jump symbol is not in its map; the error is reported first,
// and the pass goes on over the remaining entries.
constexpr int32_t kFixupMiss = -1;
constexpr size_t kRuleEntry = 32;
// Per direction, more tcp or more udp application types than this on one port is an error in
// analyze_contypes.
constexpr int kMaxPortTypes = 16;
// Offset 24 is also where analyze_contypes reads a record's type.
constexpr size_t kContypeTypeField = 24; /* u16 internal type of a contype record */

/* A copy of count elements of a table of the read file, in storage the compiler owns. */
uint8_t *owned_copy(const uint8_t *from, int64_t count, size_t elsize)
{
    // A null table or a count of zero or less gives null, and every caller turns that null into a
    // count of 0; a non-null result holds count * elsize bytes copied from the read file.
    if (from == nullptr || count <= 0)
        return nullptr;
    const size_t bytes = static_cast<size_t>(count) * elsize;
    uint8_t *p = static_cast<uint8_t *>(xrealloc(nullptr, bytes));
    memcpy(p, from, bytes);
    return p;
}

void take_vector(vec &v, const rec &pd, size_t ptr, size_t count, size_t elsize)
{
    // The old block is freed before the copy replaces it, and count and cap both end as the copied
    // count, so an empty preloaded table leaves the vector null with count 0.
    const int32_t n = pd.i32(count);
    free(v.v);
    v.v = owned_copy(pd.ptr(ptr), n, elsize);
    v.count = v.v != nullptr ? n : 0;
    v.cap = v.count;
}

/* Step 6 of the file: the preloaded tables replace the parse state's. */
void merge_preload(parse_info *pi, uint8_t *buffer)
{
    const rec h(buffer, zvx::kHeaderSize);
    const rec pd(h.ptr(zvx::hdr::kPatternDir), zvx::kPatternDirSize);

    // The subop table is kept in fields named differently from a vec, so it gets the same
    // replace-and-count steps written out here.
    const int32_t nops = pd.i32(zvx::pd::kSubopCount);
    free(pi->ops.ops);
    pi->ops.ops = owned_copy(pd.ptr(zvx::pd::kSubops), nops, zvx::kSubopSize);
    pi->ops.count = pi->ops.ops != nullptr ? nops : 0;
    pi->ops.capacity = pi->ops.count;
    take_vector(pi->lexprog, pd, zvx::pd::kLexops, zvx::pd::kLexopCount, zvx::kLexopSize);
    take_vector(pi->regexes, pd, zvx::pd::kRegex, zvx::pd::kRegexCount, zvx::kRegexSize);
    take_vector(pi->munches, pd, zvx::pd::kMunch, zvx::pd::kMunchCount, zvx::kMunchSize);
    take_vector(pi->searches, pd, zvx::pd::kStrSearch, zvx::pd::kStrSearchCount, zvx::kStrSearchSize);

    const rec own(pi->directory, zvx::kPatternDirSize);
    // The document's own string block is kept unless the preload file has strings; only then is it
    // freed and replaced, together with its length.
    const int32_t length = pd.i32(zvx::pd::kStringLength);
    uint8_t *strings = owned_copy(pd.ptr(zvx::pd::kStrings), length, 1);
    if (strings != nullptr) {
        free(own.ptr(zvx::pd::kStrings));
        own.set_ptr(zvx::pd::kStrings, strings);
        own.set_i32(zvx::pd::kStringLength, length);
    }
    // The whole application-type map is copied, 4 * kMaxAppTypes bytes, whatever the class count
    // says.
    memcpy(pi->directory + zvx::pd::kAppTypeMap, pd.data() + zvx::pd::kAppTypeMap, 4 * kMaxAppTypes);
    // The class count is held to 1..kMaxAppTypes: a stored 0 becomes 1 and a larger one is cut
    // down, which also bounds the 4 * classes bytes copied into class_vars below.
    int32_t classes = pd.i32(zvx::pd::kClassCount);
    if (classes < 1)
        classes = 1;
    if (classes > kMaxAppTypes)
        classes = kMaxAppTypes;
    pi->class_count = classes;
    const int32_t contypes = pd.i32(zvx::pd::kContypeCount);
    free(pi->contypes);
    pi->contypes = owned_copy(pd.ptr(zvx::pd::kContypes), contypes, zvx::kContypeSize);
    pi->contype_count = pi->contypes != nullptr ? contypes : 0;
    // Zeroed first so the slots past the preloaded class count read 0.
    memset(pi->class_vars, 0, sizeof pi->class_vars);
    if (const uint8_t *vars = pd.ptr(zvx::pd::kClassVars))
        memcpy(pi->class_vars, vars, 4 * static_cast<size_t>(classes));

    /* The document's application types are numbered after the preloaded ones, and its
     * first group starts after the preloaded records: otherwise its first type would
     * reuse internal type 0 and take the preloaded records into its own group. */
    int types = classes > 1 ? classes : 0;
    // types ends as one past the highest internal type of any preloaded record, or the class count
    // if that is larger and above 1. Example: classes 3 and record types 0..5 give 6; the result
    // is then capped at kMaxAppTypes.
    for (int i = 0; i < pi->contype_count; i++) {
        const int type = zvx::ld16(pi->contypes + static_cast<size_t>(i) * zvx::kContypeSize + kContypeTypeField);
        if (type + 1 > types)
            types = type + 1;
    }
    pi->app_types = types < kMaxAppTypes ? types : kMaxAppTypes;
    pi->group_start = pi->contype_count;
}

/* The preload file for reading, or null after the line that says why it is ignored.
 * The open never waits (a FIFO with no writer would hold the compiler for ever): only a
 * regular file is read, anything else is ignored at once. */
FILE *open_preload(const char *path)
{
    // O_NONBLOCK lets the open return at once even on a FIFO; the type check that follows decides
    // whether the file is read.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "can't open preload file - ignored %s\n", path);
        return nullptr;
    }
    struct stat st;
    // When fstat fails, known is false, flags stays -1, no FILE is made, and the path is reported
    // as unopenable.
    const bool known = fstat(fd, &st) == 0;
    if (known && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "preload file %s is not a regular file - ignored\n", path);
        close(fd);
        return nullptr;
    }
    const int flags = known ? fcntl(fd, F_GETFL) : -1;
    FILE *f = nullptr;
    // The non-blocking flag is cleared before the descriptor becomes a stream, so the reads that
    // follow are plain blocking reads.
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        f = fdopen(fd, "rb");
    // Without a FILE the descriptor is still ours and has to be closed here.
    if (f == nullptr) {
        fprintf(stderr, "can't open preload file - ignored %s\n", path);
        close(fd);
    }
    return f;
}

} // namespace

void preload(parse_info *pi, const char *folder)
{
    // A folder name too long for this buffer is cut short by snprintf, so the open then fails and
    // the file is ignored.
    char path[kPathMax];
    /* A document named without a folder has its preload file beside it, in the
     * current folder, not at the root. */
    if (folder == nullptr || folder[0] == '\0')
        snprintf(path, sizeof path, "%s", "preload.qkf");
    else
        snprintf(path, sizeof path, "%s/%s", folder, "preload.qkf");
    FILE *f = open_preload(path);
    if (f == nullptr)
        return;
    // The size comes from seeking to the end; a failed seek or ftell leaves it negative and the
    // file is ignored.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        fprintf(stderr, "error reading preload file - ignored\b");
        return;
    }
    void *block = nullptr;
    // An empty file still asks for 8 bytes so the allocation is never of size zero; the size check
    // below rejects it anyway. A failed allocation returns without a message.
    if (posix_memalign(&block, 8, size == 0 ? 8 : static_cast<size_t>(size)) != 0) {
        fclose(f);
        return;
    }
    uint8_t *buffer = static_cast<uint8_t *>(block);
    const size_t got = fread(buffer, 1, static_cast<size_t>(size), f);
    fclose(f);
    if (got != static_cast<size_t>(size)) {
        fprintf(stderr, "error reading preload file - ignored\b");
        free(buffer);
        return;
    }
    const size_t n = static_cast<size_t>(size);
    // The header and the trailing magic word must both fit before either is read; a smaller file
    // would make buffer + n - 4 fall before the header ends.
    if (n < zvx::kHeaderSize + 4) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        free(buffer);
        return;
    }
    const rec h(buffer, zvx::kHeaderSize);
    const uint32_t rev = h.u32(zvx::hdr::kRevision);
    const uint32_t major = h.u32(zvx::hdr::kMajor);
    const uint32_t minor = h.u32(zvx::hdr::kMinor);
    const uint32_t third = h.u32(zvx::hdr::kThird);
    const uint32_t build = h.u32(zvx::hdr::kBuild);
    // A differing build number alone prints the mismatch line but the file is still used; any
    // other differing field also drops it.
    const bool same_version = rev == kRevision && major == kMajor && minor == kMinor && third == kThird;
    if (!same_version || build != kBuild)
        fprintf(stderr, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n",
                static_cast<int>(major), static_cast<int>(minor), static_cast<int>(third), static_cast<int>(build),
                static_cast<int>(rev), static_cast<int>(kMajor), static_cast<int>(kMinor), static_cast<int>(kThird),
                static_cast<int>(kBuild), static_cast<int>(kRevision));
    if (!same_version) {
        free(buffer);
        return;
    }
    const uint32_t trailing = zvx::ld32(buffer + n - 4);
    if (trailing != kMagic) {
        fprintf(stderr, "bad trailing magic %x, corrupt blob\n", trailing);
        free(buffer);
        return;
    }
    // A nonzero result from zvx_read_filters means the file did not parse, and it is ignored like
    // the other faults.
    if (zvx_read_filters(n, buffer) != 0) {
        fprintf(stderr, "corrupted preload file - ignored\n");
        free(buffer);
        return;
    }
    const uint32_t mini = h.u32(zvx::hdr::kMiniSize);
    if (zvc_stdout)
        printf("config size %d mini size %d\n", static_cast<int>(size), static_cast<int>(mini));
    // The mini size must lie within 4..n for its magic to be read in bounds; otherwise 0 is
    // compared and fails. Unlike the earlier faults, this one also ends the run with status 1.
    const uint32_t mini_magic = (mini >= 4 && mini <= n) ? zvx::ld32(buffer + mini - 4) : 0;
    if (mini_magic != kMagic) {
        fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_magic);
        free(buffer);
        end_run(pi, 1);
        return;
    }
    // merge_preload copies every table it keeps, so the file buffer can be freed right after.
    merge_preload(pi, buffer);
    free(buffer);
}

void fix_labels(parse_info *pi)
{
    // Only entries whose first word is kLabelJump change: their label is looked up and the entry
    // becomes a kJump to the found target, so a second pass finds nothing left to rewrite.
    for (int i = 0; i < pi->lexprog.count; i++) {
        uint8_t *e = pi->lexprog.v + static_cast<size_t>(i) * zvx::kLexopSize;
        if (static_cast<int32_t>(zvx::ld32(e)) != lex::kLabelJump)
            continue;
        int target = imap_find(pi->labels, static_cast<int32_t>(zvx::ld32(e + 4)));
        if (target == -1) {
            errf(pi, "internal symbol fixup error");
            target = kFixupMiss;
        }
        zvx::st32(e, lex::kJump);
        zvx::st32(e + 4, static_cast<uint32_t>(target));
    }
}

// Record fields as read here: port range low and high at 0 and 4, a word at 12, flags at 16, the
// type at 24. Flag bit 31 counts as ssl, bit 30 picks direction 0, bit 29 tcp, bit 28 udp.
void analyze_contypes(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    const int n = pd.i32(zvx::pd::kContypeCount);
    const uint8_t *contypes = pd.ptr(zvx::pd::kContypes);
    if (n <= 0 || contypes == nullptr)
        return;
    auto record = [&](int i) { return contypes + static_cast<size_t>(i) * zvx::kContypeSize; };

    /* What the records say of one port: the types repeated by consecutive covering
     * records (in record order, as the messages go) and the counts per direction. */
    struct PortView {
        std::vector<uint16_t> repeated;
        int tcp[2] = {0, 0};
        int udp[2] = {0, 0};
        int ssl[2] = {0, 0};
        int matched = 0;
    };
    auto view_of = [&](uint32_t p) {
        PortView v;
        uint16_t previous = 0;
        bool have_previous = false;
        for (int i = 0; i < n; i++) {
            const uint8_t *r = record(i);
            if (p < zvx::ld32(r) || p > zvx::ld32(r + 4))
                continue;
            v.matched++;
            const uint16_t type = zvx::ld16(r + 24);
            // Only a nonzero type equal to the type of the previous covering record counts.
            // Example: covering types 7, 7, 3, 7 report type 7 once; type 0 is never reported.
            if (type != 0 && have_previous && type == previous)
                v.repeated.push_back(type);
            previous = type;
            have_previous = true;
            const uint32_t flags = zvx::ld32(r + 16);
            // A record with bit 31 and a nonzero word at 12 still counts as matched and for
            // repeats, but adds to no direction count.
            if ((flags & (1u << 31)) && zvx::ld32(r + 12) != 0)
                continue;
            const int dir = (flags & (1u << 30)) ? 0 : 1;
            if (flags & (1u << 29))
                v.tcp[dir]++;
            if (flags & (1u << 28))
                v.udp[dir]++;
            if (flags & (1u << 31))
                v.ssl[dir]++;
        }
        return v;
    };

    /* Ports between two range ends are covered by the same records, so each such span is
     * looked at once; the messages still come port by port, in port order. */
    constexpr uint32_t kPorts = 65535;
    // Each cut starts a span that ends before the next cut. Example: one record for ports 80..90
    // gives cuts 0, 80, 91, 65535, so spans 0..79, 80..90 and 91 up to the last cut.
    std::vector<uint32_t> cuts = {0, kPorts};
    for (int i = 0; i < n; i++) {
        const uint32_t lo = zvx::ld32(record(i));
        const uint32_t hi = zvx::ld32(record(i) + 4);
        if (lo < kPorts)
            cuts.push_back(lo);
        // hi + 1 is only added while it stays below kPorts, keeping every cut within the port
        // range.
        if (hi < kPorts - 1)
            cuts.push_back(hi + 1);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    for (size_t k = 0; k + 1 < cuts.size(); k++) {
        // One view per span, computed at its first port, holds for all its ports because no range
        // end falls inside a span.
        const PortView v = view_of(cuts[k]);
        if (v.matched == 0)
            continue;
        for (uint32_t p = cuts[k]; p < cuts[k + 1]; p++) {
            for (uint16_t type : v.repeated)
                errf(pi, "application type %d has duplicate ports or overlapping port ranges for port %d", type,
                     static_cast<int>(p));
            // Statistics are written only for ports that more than one record covers.
            if (v.matched > 1 && zvc_statsfp != nullptr) {
                fprintf(zvc_statsfp, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", static_cast<int>(p),
                        v.tcp[0], v.udp[0], v.ssl[0]);
                fprintf(zvc_statsfp, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", static_cast<int>(p),
                        v.tcp[1], v.udp[1], v.ssl[1]);
            }
            // Direction 0 is the IN line of the statistics, direction 1 the OUT line.
            for (int d = 0; d < 2; d++) {
                if (v.tcp[d] > kMaxPortTypes || v.udp[d] > kMaxPortTypes)
                    errf(pi, "too many application types apply to port %d", static_cast<int>(p));
                if (v.ssl[d] > 1)
                    errf(pi, "ambiguous ssl config, multiple apply to %d", static_cast<int>(p));
            }
        }
    }
}

void sort_fltdefs(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    const int count = pd.i32(zvx::pd::kFltdefCount);
    uint8_t *v = pd.ptr(zvx::pd::kFltdefs);
    // The first fltdef stays where it is and only the rest are sorted; with two or fewer records
    // the tail has at most one element, so nothing is done.
    if (v != nullptr && count > 2)
        qsort(v + zvx::kFltdefSize, static_cast<size_t>(count - 1), zvx::kFltdefSize, cmp_fltdef);
}

void build_event_index(parse_info *pi)
{
    vec &ev = pi->eventrules;
    // The index scan below only moves r forward, so it finds each event's first rule only if the
    // rules rise in the word at offset 4.
    if (ev.count > 1)
        qsort(ev.v, static_cast<size_t>(ev.count), kRuleEntry, cmp_eventrule);
    const int events = static_cast<int>(pi->event_names.size());
    // At least one word is allocated so zero events still give a block. An unused event keeps
    // index 0: rules for events 0, 0, 2 with three events give index 0, 0, 2 and a note for event
    // 1.
    uint8_t *index = static_cast<uint8_t *>(calloc(events > 0 ? static_cast<size_t>(events) : 1, 4));
    if (index == nullptr)
        xrealloc(nullptr, SIZE_MAX);
    int r = 0;
    for (int k = 0; k < events; k++) {
        while (r < ev.count && zvx::ld32(ev.v + static_cast<size_t>(r) * kRuleEntry + 4) < static_cast<uint32_t>(k))
            r++;
        if (r < ev.count && zvx::ld32(ev.v + static_cast<size_t>(r) * kRuleEntry + 4) == static_cast<uint32_t>(k)) {
            zvx::st32(index + 4 * static_cast<size_t>(k), static_cast<uint32_t>(r));
            while (r < ev.count &&
                   zvx::ld32(ev.v + static_cast<size_t>(r) * kRuleEntry + 4) == static_cast<uint32_t>(k))
                r++;
        } else {
            fprintf(stderr, "note: event \"%s\" defined but never used\n", pi->event_names[static_cast<size_t>(k)].c_str());
        }
    }
    // Room for one more rule is made for a zeroed sentinel whose event word, events + 1, is larger
    // than every event index.
    void *block = ev.v;
    grow(&block, &ev.cap, ev.count, kRuleEntry);
    ev.v = static_cast<uint8_t *>(block);
    uint8_t *sentinel = ev.v + static_cast<size_t>(ev.count) * kRuleEntry;
    memset(sentinel, 0, kRuleEntry);
    zvx::st32(sentinel + 4, static_cast<uint32_t>(events + 1));
    ev.count++;
    const rec pd(pi->directory, zvx::kPatternDirSize);
    pd.set_ptr(zvx::pd::kEventIndex, index);
    pd.set_i32(zvx::pd::kEventCount, events);
    pd.set_ptr(zvx::pd::kEventRules, ev.v);
    pd.set_i32(zvx::pd::kEventRuleCount, ev.count);
    // The rule table now belongs to the directory, so the vec is emptied without being freed.
    ev = vec();
}

void option_blocks(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *index = static_cast<uint8_t *>(calloc(1, zvx::kOptionIndexEntry));
    uint8_t *bytes = static_cast<uint8_t *>(calloc(1, kUriOptionSize));
    if (index == nullptr || bytes == nullptr)
        xrealloc(nullptr, SIZE_MAX);
    // A single option entry whose first word is 1, with the document's URI options copied as its
    // one byte block.
    zvx::st32(index, 1);
    memcpy(bytes, pi->uri_options, kUriOptionSize);
    pd.set_i16(zvx::pd::kOptionCount, 1);
    pd.set_ptr(zvx::pd::kOptionIndex, index);
    pd.set_u32(zvx::pd::kOptionBytesCount, static_cast<uint32_t>(kUriOptionSize));
    pd.set_ptr(zvx::pd::kOptionBytes, bytes);
    const struct {
        vec &v;
        size_t ptr;
        size_t count;
    } tables[] = {
        {pi->regexes, zvx::pd::kRegex, zvx::pd::kRegexCount},
        {pi->searches, zvx::pd::kStrSearch, zvx::pd::kStrSearchCount},
        {pi->munches, zvx::pd::kMunch, zvx::pd::kMunchCount},
    };
    // Each table passes to the directory with count 0 when it has no block, and the vec is emptied
    // so the parse state no longer holds it.
    for (const auto &t : tables) {
        pd.set_ptr(t.ptr, t.v.v);
        pd.set_i32(t.count, t.v.v != nullptr ? t.v.count : 0);
        t.v = vec();
    }
}

void fix_instructions(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *ops = pd.ptr(zvx::pd::kSubops);
    const int count = pd.i32(zvx::pd::kSubopCount);
    int32_t remembered = 0;
    // A drule add takes the id of the nearest drule alloc before it, or 0 when none comes first; a
    // virtual port with no id only gets a note and id 0.
    for (int i = 0; ops != nullptr && i < count; i++) {
        uint8_t *o = ops + static_cast<size_t>(i) * zvx::kSubopSize;
        const int code = zvx::ld16(o);
        if (code == op::kDruleAlloc) {
            const int32_t index = static_cast<int32_t>(zvx::ld32(o + 4));
            int id = imap_find(pi->dynport_ids, index);
            if (id == -1) {
                notef(pi, "could not map virtual port %d", index);
                id = 0;
            }
            zvx::st32(o + 4, static_cast<uint32_t>(id));
            remembered = id;
        } else if (code == op::kDruleAdd) {
            zvx::st32(o + 4, static_cast<uint32_t>(remembered));
        } else if (code == op::kSymbolicJump) {
            int target = imap_find(pi->jump_targets, static_cast<int32_t>(zvx::ld32(o + 4)));
            if (target == -1) {
                errf(pi, "internal symbol fixup error");
                target = kFixupMiss;
            }
            zvx::st16(o, op::kJump);
            zvx::st32(o + 4, static_cast<uint32_t>(target));
        }
        // The check reads the opcode after rewriting, so a resolved jump is checked as kJump;
        // codes at or past kOpCodes are rejected before op_check is indexed.
        const int now = zvx::ld16(o);
        if (now >= kOpCodes || pi->op_check[now] == 0)
            errf(pi, "internal consistency error on opcode %d\n", now);
    }
}

} // namespace zvc
