/* Multi-pattern automata of the payload tags (see zvc_automaton.h). */
#include "zvc_automaton.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        for (int k : root->by_depth) {
            trie_state &s = root->states[static_cast<size_t>(k)];
            if (k == 0 || s.fail == k)
                continue;
            const std::vector<uint32_t> &from = root->states[static_cast<size_t>(s.fail)].rules;
            if (from.empty())
                continue;
            for (uint32_t r : from)
                insert_rule(root, s.rules, r);
        }
    } catch (const std::bad_alloc &) {
        out_of_memory("addpatern: memory allocation failed\n");
    }
}

void optimizepattern(pattern_trie *root)
{
    if (root->states.empty())
        return;
    const size_t n = root->states.size();
    try {
        root->row_of.assign(n, -1);
    } catch (const std::bad_alloc &) {
        out_of_memory("compilepattern: memory allocation failed\n");
    }
    size_t dense = 0;
    for (size_t k = 0; k < n; k++)
        if (k == 0 || dense_state(root->states[k]))
            root->row_of[k] = static_cast<int>(dense++);
    free(root->rows);
    root->rows = static_cast<uint32_t *>(malloc(dense * 1024));
    if (root->rows == nullptr)
        out_of_memory("compilepattern: memory allocation failed\n");
    root->dense = dense;
    memset(root->rows, 0xff, dense * 1024); /* every slot empty */
    for (size_t k = 0; k < n; k++) {
        if (root->row_of[k] < 0)
            continue;
        uint32_t *row = root->rows + static_cast<size_t>(root->row_of[k]) * 256;
        for (uint32_t w : root->states[k].children)
            row[w >> 24] = w & 0xffffff;
    }
    const uint32_t kEmpty = 0xffffffffu;
    /* Step 1: the transitions of the fail chain. A dense state on the chain already
     * holds those of its own chain, so the walk ends there. */
    for (int k : root->by_depth) {
        if (k == 0 || root->row_of[static_cast<size_t>(k)] < 0)
            continue;
        trie_state &s = root->states[static_cast<size_t>(k)];
        uint32_t *row = root->rows + static_cast<size_t>(root->row_of[static_cast<size_t>(k)]) * 256;
        for (int f = s.fail; f != 0; f = root->states[static_cast<size_t>(f)].fail) {
            const int frow = root->row_of[static_cast<size_t>(f)];
            if (frow >= 0) {
                const uint32_t *from = root->rows + static_cast<size_t>(frow) * 256;
                for (int c = 0; c < 256; c++)
                    if (row[c] == kEmpty && from[c] != kEmpty) {
                        row[c] = from[c];
                        s.branches++;
                    }
                break;
            }
            for (uint32_t w : root->states[static_cast<size_t>(f)].children)
                if (row[w >> 24] == kEmpty) {
                    row[w >> 24] = w & 0xffffff;
                    s.branches++;
                }
        }
    }
    /* Step 2: what is still empty goes to the root's child, or the root. */
    const uint32_t *top = root->rows;
    for (size_t k = 0; k < n; k++) {
        if (root->row_of[k] < 0)
            continue;
        uint32_t *row = root->rows + static_cast<size_t>(root->row_of[k]) * 256;
        for (int c = 0; c < 256; c++)
            if (row[c] == kEmpty)
                row[c] = (k != 0 && top[c] != kEmpty) ? top[c] : 0;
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
    uint8_t *entries = static_cast<uint8_t *>(calloc(matches, ac::kMatchSize));
    uint8_t *entries16 = static_cast<uint8_t *>(calloc(matches, ac::kEntry16Size));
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
