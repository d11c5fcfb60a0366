/* Multi-pattern automata of the payload tags (see zvc_automaton.h).
 *
 * Build cost: the output lists are merged in one linear pass per state (a state's
 * list and its fail state's list are both in id order), and the big tables (dense
 * rows, match entries) are written once right after they are allocated; those blocks
 * ask for huge pages first, because with 4 KiB pages the page faults of a few hundred
 * MiB of match entries cost more than the whole build besides. */
#include "zvc_automaton.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc.h"

namespace zvc {

namespace {

/* One id per added pattern, across all tags of the run. */
uint32_t next_rule_id = 1;

[[noreturn]] void out_of_memory(const char *text)
{
    fputs(text, stderr);
    exit(1);
}

uint8_t lower(uint8_t c) { return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

/* Blocks below this size are left to the allocator as they come. */
constexpr size_t kHugeHintMin = 4u << 20;

/* calloc for the big tables (0 on overflow or no memory); the block is a plain malloc
 * block, freed by the file writer. */
uint8_t *table_calloc(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p != nullptr)
        hint_huge_pages(p, count * size);
    return static_cast<uint8_t *>(p);
}

/* Merges the fail state's list `from` into `list`, both in id order: one pass, ids
 * present in both kept once. With `by_index` the rules' ids rise with their index
 * (as addpattern1 hands them out), so the indexes are compared without a look-up. */
void merge_rules(const pattern_trie *root, std::vector<uint32_t> &list, const std::vector<uint32_t> &from, bool by_index)
{
    if (list.empty()) {
        list = from;
        return;
    }
    std::vector<uint32_t> merged(list.size() + from.size());
    size_t i = 0, j = 0, n = 0;
    while (i < list.size() && j < from.size()) {
        const uint32_t a = by_index ? list[i] : root->rules[list[i]].id;
        const uint32_t b = by_index ? from[j] : root->rules[from[j]].id;
        merged[n++] = a <= b ? list[i] : from[j];
        i += a <= b ? 1 : 0;
        j += b <= a ? 1 : 0;
    }
    while (i < list.size())
        merged[n++] = list[i++];
    while (j < from.size())
        merged[n++] = from[j++];
    merged.resize(n);
    list.swap(merged);
}

/* Inserts a rule into a list kept in id order; false when the id is there already. */
bool insert_rule(const pattern_trie *root, std::vector<uint32_t> &list, uint32_t rule)
{
    const uint32_t id = root->rules[rule].id;
    auto at = std::lower_bound(list.begin(), list.end(), id,
                               [root](uint32_t r, uint32_t want) { return root->rules[r].id < want; });
    if (at != list.end() && root->rules[*at].id == id)
        return false;
    list.insert(at, rule);
    return true;
}

/* The next-state code of a transition to state t (its compiled number). */
uint32_t next_code(const pattern_trie *root, int t)
{
    const trie_state &s = root->states[static_cast<size_t>(t)];
    uint32_t code = static_cast<uint32_t>(s.number) << 2;
    if (t != 0 && !dense_state(s))
        code |= 2;
    if (!s.rules.empty())
        code |= 1;
    return code;
}

bool is_sparse(const pattern_trie *root, int t) { return t != 0 && !dense_state(root->states[static_cast<size_t>(t)]); }

void path_text(const pattern_trie *root, int state, char *buffer, size_t size, size_t *used)
{
    std::vector<uint8_t> path;
    for (int s = state; s != 0; s = root->states[static_cast<size_t>(s)].parent)
        path.push_back(root->states[static_cast<size_t>(s)].byte);
    for (size_t k = path.size(); k-- > 0;) {
        const uint8_t c = path[k];
        const int n = (c >= 32 && c < 127) ? snprintf(buffer + *used, size - *used, "%c", c)
                                           : snprintf(buffer + *used, size - *used, "\\x%02x", c);
        if (n < 0 || static_cast<size_t>(n) >= size - *used) {
            *used = size - 1;
            return;
        }
        *used += static_cast<size_t>(n);
        if (*used > 252)
            return;
    }
}

} // namespace

/* Only a hint: where it is refused (no transparent huge pages, an older kernel) the
 * block works as it is, just with more page faults. */
void hint_huge_pages(void *block, size_t size)
{
    if (block == nullptr || size < kHugeHintMin)
        return;
    const uintptr_t huge = 2u << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

int trie_child(const trie_state &s, uint8_t byte)
{
    const uint32_t key = static_cast<uint32_t>(byte) << 24;
    auto at = std::lower_bound(s.children.begin(), s.children.end(), key);
    if (at != s.children.end() && (*at >> 24) == byte)
        return static_cast<int>(*at & 0xffffff);
    return -1;
}

void trie_clear(pattern_trie *root)
{
    free(root->rows);
    *root = pattern_trie();
}

void addpattern1(pattern_trie *root, const uint8_t *bytes, int length, const uint8_t entry[kRuleEntrySize])
{
    try {
        if (root->states.empty()) {
            root->states.reserve(4);
            root->states.emplace_back();
        }
        int s = 0;
        for (int k = 0; k < length; k++) {
            const uint8_t c = lower(bytes[k]);
            int t = trie_child(root->states[static_cast<size_t>(s)], c);
            if (t < 0) {
                if (root->states.size() >= 0xffffff)
                    throw std::bad_alloc();
                if (root->states.size() == root->states.capacity())
                    root->states.reserve(root->states.size() + std::max<size_t>(1, root->states.size() / 2));
                t = static_cast<int>(root->states.size());
                trie_state n;
                n.depth = root->states[static_cast<size_t>(s)].depth + 1;
                n.parent = s;
                n.byte = c;
                root->states.push_back(std::move(n));
                trie_state &p = root->states[static_cast<size_t>(s)];
                const uint32_t word = static_cast<uint32_t>(c) << 24 | static_cast<uint32_t>(t);
                p.children.insert(std::lower_bound(p.children.begin(), p.children.end(), word), word);
                p.branches++;
            }
            s = t;
        }
        trie_rule r;
        r.id = next_rule_id++;
        memcpy(r.entry, entry, kRuleEntrySize);
        root->rules.push_back(r);
        insert_rule(root, root->states[static_cast<size_t>(s)].rules, static_cast<uint32_t>(root->rules.size() - 1));
    } catch (const std::bad_alloc &) {
        out_of_memory("addpatern: memory allocation failed\n");
    }
}

void add_faillinks(pattern_trie *root)
{
    if (root->states.empty())
        return;
    try {
        /* Creation order within each depth: a counting sort. */
        int deepest = 0;
        for (const trie_state &s : root->states)
            deepest = std::max(deepest, s.depth);
        std::vector<size_t> first(static_cast<size_t>(deepest) + 2, 0);
        for (const trie_state &s : root->states)
            first[static_cast<size_t>(s.depth) + 1]++;
        for (size_t d = 1; d < first.size(); d++)
            first[d] += first[d - 1];
        root->by_depth.assign(root->states.size(), 0);
        for (size_t k = 0; k < root->states.size(); k++)
            root->by_depth[first[static_cast<size_t>(root->states[k].depth)]++] = static_cast<int>(k);

        for (int k : root->by_depth) {
            trie_state &s = root->states[static_cast<size_t>(k)];
            if (s.depth <= 1) {
                s.fail = 0;
                continue;
            }
            int f = root->states[static_cast<size_t>(s.parent)].fail;
            for (;;) {
                const int t = trie_child(root->states[static_cast<size_t>(f)], s.byte);
                if (t >= 0) {
                    s.fail = t;
                    break;
                }
                if (f == 0) {
                    s.fail = 0;
                    break;
                }
                f = root->states[static_cast<size_t>(f)].fail;
            }
        }
        bool by_index = true;
        for (size_t r = 1; r < root->rules.size() && by_index; r++)
            by_index = root->rules[r - 1].id < root->rules[r].id;
        for (int k : root->by_depth) {
            trie_state &s = root->states[static_cast<size_t>(k)];
            if (k == 0 || s.fail == k)
                continue;
            const std::vector<uint32_t> &from = root->states[static_cast<size_t>(s.fail)].rules;
            if (from.empty())
                continue;
            merge_rules(root, s.rules, from, by_index);
        }
    } catch (const std::bad_alloc &) {
        out_of_memory("addpatern: memory allocation failed\n");
    }
}

/* A dense row ends up as: the state's own children, then those of the sparse states on
 * its fail chain (nearest first), then the finished row of the first dense state on the
 * chain (or the root's), which already holds everything further up. So each row is a
 * copy of an earlier row (the depth order puts fail states first) with a few slots
 * written over, and a 256-bit set per row of the slots that hold a trie transition
 * (not the fallback to the root) gives the branch counts. */
void optimizepattern(pattern_trie *root)
{
    if (root->states.empty())
        return;
    const size_t n = root->states.size();
    std::vector<uint64_t> filled; /* per dense row: the slots that hold trie transitions */
    try {
        root->row_of.assign(n, -1);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    size_t dense = 0;
    for (size_t k = 0; k < n; k++)
        if (k == 0 || dense_state(root->states[k]))
            root->row_of[k] = static_cast<int>(dense++);
    try {
        filled.assign(dense * 4, 0);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    free(root->rows);
    root->rows = static_cast<uint32_t *>(malloc(dense * 1024));
    if (root->rows == nullptr)
        out_of_memory("compilepattern: memory allocation failed\n");
    hint_huge_pages(root->rows, dense * 1024);
    root->dense = dense;

    /* The root: its children, else the root. */
    uint32_t *top = root->rows;
    memset(top, 0, 1024);
    for (uint32_t w : root->states[0].children) {
        top[w >> 24] = w & 0xffffff;
        filled[(w >> 24) / 64] |= 1ull << ((w >> 24) % 64);
    }
    /* Fail states before the states that fail to them: the depth order, or, without
     * fail links (add_faillinks not run: every state fails to the root), any order. */
    std::vector<int> order;
    std::vector<int> chain; /* sparse states on the fail chain, nearest first */
    try {
        if (root->by_depth.size() != n) {
            order.resize(n);
            for (size_t k = 0; k < n; k++)
                order[k] = static_cast<int>(k);
        }
        chain.reserve(16);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    for (int k : root->by_depth.size() == n ? root->by_depth : order) {
        if (k == 0 || root->row_of[static_cast<size_t>(k)] < 0)
            continue;
        trie_state &s = root->states[static_cast<size_t>(k)];
        const size_t r = static_cast<size_t>(root->row_of[static_cast<size_t>(k)]);
        uint32_t *row = root->rows + r * 256;
        uint64_t *set = &filled[r * 4];
        chain.clear();
        int f = s.fail;
        while (f != 0 && root->row_of[static_cast<size_t>(f)] < 0) {
            try {
                chain.push_back(f);
            } catch (const std::bad_alloc &) {
                out_of_memory("compilepattern: memory allocation failed\n");
            }
            f = root->states[static_cast<size_t>(f)].fail;
        }
        /* f: the first dense state on the chain, or the root, whose row is finished */
        const size_t fr = static_cast<size_t>(root->row_of[static_cast<size_t>(f)]);
        memcpy(row, root->rows + fr * 256, 1024);
        uint64_t chain_set[4] = {0, 0, 0, 0};
        if (f != 0)
            for (int q = 0; q < 4; q++)
                chain_set[q] = filled[fr * 4 + q];
        for (size_t c = chain.size(); c-- > 0;)
            for (uint32_t w : root->states[static_cast<size_t>(chain[c])].children) {
                row[w >> 24] = w & 0xffffff;
                chain_set[(w >> 24) / 64] |= 1ull << ((w >> 24) % 64);
            }
        uint64_t own[4] = {0, 0, 0, 0};
        for (uint32_t w : s.children) {
            row[w >> 24] = w & 0xffffff;
            own[(w >> 24) / 64] |= 1ull << ((w >> 24) % 64);
        }
        /* each slot the chain filled besides the state's own children is a branch */
        for (int q = 0; q < 4; q++) {
            s.branches += __builtin_popcountll(chain_set[q] & ~own[q]);
            set[q] = chain_set[q] | own[q];
        }
    }
}

void initpattern(uint8_t *record) { memset(record, 0, zvx::kAutomatonSize); }

void compilepattern(parse_info *, pattern_trie *root, uint8_t *record)
{
    using namespace zvx;
    const rec a(record, kAutomatonSize);
    /* A tag whose rules carry no pattern bytes (a pattern-less init rule, counter
     * rules) still gets a whole automaton: the root alone, with its match entries and
     * counter map, which the back end fills next. */
    if (root->states.empty()) {
        try {
            root->states.emplace_back();
        } catch (const std::bad_alloc &) {
            out_of_memory("compilepattern: memory allocation failed\n");
        }
        free(root->rows);
        root->rows = nullptr;
        add_faillinks(root);
    }
    if (root->rows == nullptr)
        optimizepattern(root);
    const size_t n = root->states.size();

    /* Step 1: numbers: the root, the dense states, then the sparse ones. */
    int next = 1;
    uint32_t sparse = 0, branches = 0, taken = 0;
    root->states[0].number = 0;
    for (size_t k = 1; k < n; k++) {
        trie_state &s = root->states[k];
        s.mark = true;
        if (dense_state(s))
            s.number = next++;
    }
    const int dense = next;
    for (size_t k = 1; k < n; k++) {
        trie_state &s = root->states[k];
        if (!dense_state(s)) {
            s.number = next++;
            sparse++;
            branches += static_cast<uint32_t>(s.branches);
        }
        s.mark = false;
    }
    for (const trie_state &s : root->states)
        taken += static_cast<uint32_t>(s.rules.size());
    if (zvc_stdout)
        printf("total %d; simple tr: %u totbranch=%u\n", static_cast<int>(n), sparse, branches);

    a.set_u32(ac::kFirstOneWay, static_cast<uint32_t>(dense));
    a.set_u32(ac::kFirstMatching, static_cast<uint32_t>(dense));
    a.set_u32(ac::kDenseRows, static_cast<uint32_t>(dense));
    a.set_i32(ac::kStates, static_cast<int32_t>(n));
    a.set_u32(ac::kStates2, static_cast<uint32_t>(n));
    a.set_u32(ac::kBranchCount, branches + sparse);
    a.set_u32(ac::kMatchTaken, taken);

    if (zvc_statsfp != nullptr)
        for (const trie_state &s : root->states)
            fprintf(zvc_statsfp, "%d\t%d\t%d\t%s\n", s.number, s.depth, s.branches, s.rules.empty() ? "" : "*");

    const uint64_t matches = static_cast<uint64_t>(taken) + a.u32(ac::kMatchReserved) + 1;
    const int32_t counters = a.i32(ac::kCounterMapSize);
    uint8_t *starts = static_cast<uint8_t *>(calloc(n, 4));
    uint8_t *list = static_cast<uint8_t *>(calloc(static_cast<size_t>(branches) + sparse + 1, 4));
    uint8_t *fails = static_cast<uint8_t *>(calloc(n, 4));
    uint8_t *match_start = static_cast<uint8_t *>(calloc(n, 4));
    uint8_t *entries = table_calloc(matches, ac::kMatchSize);
    uint8_t *entries16 = table_calloc(matches, ac::kEntry16Size);
    uint8_t *ctrmap = static_cast<uint8_t *>(calloc(static_cast<size_t>(counters < 0 ? 0 : counters) + 1, 4));
    if (starts == nullptr || list == nullptr || fails == nullptr || match_start == nullptr || entries == nullptr ||
        entries16 == nullptr || ctrmap == nullptr)
        out_of_memory("compilepattern: memory allocation failed\n");

    /* Every state's next-state code once: the rows below only look them up. */
    std::vector<uint32_t> code_of;
    try {
        code_of.resize(n);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    for (size_t k = 0; k < n; k++)
        code_of[k] = next_code(root, static_cast<int>(k));

    uint32_t next_match = 1, next_branch = 0;
    for (size_t k = 0; k < n; k++) {
        const trie_state &s = root->states[k];
        const size_t num = static_cast<size_t>(s.number);
        if (k != 0 && s.fail != 0)
            st32(fails + 4 * num, 2u * static_cast<uint32_t>(root->states[static_cast<size_t>(s.fail)].number) +
                                      (is_sparse(root, s.fail) ? 1u : 0u));
        if (!s.rules.empty()) {
            st32(match_start + 4 * num, next_match);
            uint32_t any = 0;
            bool same = true;
            const uint8_t length0 = root->rules[s.rules[0]].entry[3];
            for (uint32_t r : s.rules) {
                const uint8_t *e = root->rules[r].entry;
                any |= ld32(e + 24) & (kRunBit0 | kRunBit1);
                same = same && e[3] == length0;
            }
            uint8_t *first = entries + static_cast<size_t>(next_match) * ac::kMatchSize;
            for (uint32_t r : s.rules)
                memcpy(entries + static_cast<size_t>(next_match++) * ac::kMatchSize, root->rules[r].entry,
                       ac::kMatchSize);
            st32(first + 24, ld32(first + 24) | any | (same ? kRunSameLength : 0));
            uint8_t *last = entries + static_cast<size_t>(next_match - 1) * ac::kMatchSize;
            st32(last + 24, ld32(last + 24) | kRunLast);
        }
        if (k == 0 || dense_state(s)) {
            uint32_t *row = root->rows + static_cast<size_t>(root->row_of[k]) * 256;
            uint32_t codes[256];
            for (int c = 0; c < 256; c++)
                codes[c] = code_of[row[c]];
            for (int c = 0; c < 256; c++)
                if (c >= 'a' && c <= 'z')
                    codes[c - 32] = codes[c];
            /* the row's place is the state's number: dense numbers follow creation order */
            for (int c = 0; c < 256; c++)
                st32(reinterpret_cast<uint8_t *>(row) + 4 * c, codes[c]);
        } else {
            st32(starts + 4 * num, next_branch);
            for (uint32_t w : s.children) {
                const int t = static_cast<int>(w & 0xffffff);
                const trie_state &c = root->states[static_cast<size_t>(t)];
                uint32_t word = w >> 24;
                if (!c.rules.empty())
                    word |= 1u << 12;
                if (is_sparse(root, t))
                    word |= 1u << 13;
                word |= static_cast<uint32_t>(c.number) << 14;
                st32(list + 4 * next_branch++, word);
            }
            st32(list + 4 * next_branch++, 256);
        }
    }
    a.set_ptr(ac::kDense, reinterpret_cast<uint8_t *>(root->rows));
    root->rows = nullptr;
    a.set_ptr(ac::kSparseStart, starts);
    a.set_ptr(ac::kBranches, list);
    a.set_ptr(ac::kFail, fails);
    a.set_ptr(ac::kMatchStart, match_start);
    a.set_ptr(ac::kMatches, entries);
    a.set_ptr(ac::kEntries16, entries16);
    a.set_ptr(ac::kCounterMap, ctrmap);
}

const char *PN(const pattern_trie *root, int state, char *buffer)
{
    const size_t size = 256;
    if (state == 0) {
        snprintf(buffer, size, "root");
        return buffer;
    }
    const trie_state &s = root->states[static_cast<size_t>(state)];
    int n = snprintf(buffer, size, "id %d depth %d: ", state, s.depth);
    size_t used = n < 0 ? 0 : static_cast<size_t>(n);
    path_text(root, state, buffer, size, &used);
    if (!s.rules.empty() && used + 1 < size) {
        buffer[used++] = '*';
        buffer[used] = 0;
    }
    if (s.children.empty() && used + 1 < size) {
        buffer[used++] = '!';
        buffer[used] = 0;
    }
    return buffer;
}

void dumptrie(const pattern_trie *root, int state)
{
    char name[256];
    const trie_state &s = root->states[static_cast<size_t>(state)];
    printf("node %03d (", state);
    if (state == 0) {
        printf("root");
        return;
    }
    char path[512];
    size_t used = 0;
    path[0] = 0;
    path_text(root, state, path, sizeof path, &used);
    printf("%s) ", path);
    if (!s.rules.empty())
        printf("* ");
    if (s.mark)
        printf("XXX ");
    if (s.children.empty())
        printf("! ");
    if (s.fail != 0)
        printf("fail-> %s", PN(root, s.fail, name));
    printf("\n");
    for (uint32_t w : s.children) {
        const int c = static_cast<int>(w >> 24);
        const int t = static_cast<int>(w & 0xffffff);
        printf("\t%02x '%c' -> %d (%s)\n", c, (c >= 32 && c < 127) ? c : '.', t, PN(root, t, name));
    }
}

void dumppset(const pattern_trie *root)
{
    printf("%d nodes\n", static_cast<int>(root->states.size()));
    for (size_t k = 0; k < root->states.size(); k++)
        dumptrie(root, static_cast<int>(k));
    printf("\n");
}

} // namespace zvc
