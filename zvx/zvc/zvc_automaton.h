/* Multi-pattern automata of the payload tags: a trie over the lower-cased pattern
 * bytes with fail links and merged output lists, compiled into the automaton block
 * of the compiled filter file (dense rows for shallow or busy states, short branch
 * lists for the rest).
 *
 * Build-time states live in one vector in creation order (the root is state 0); a
 * state's trie children are kept as a sorted list, and the full rows that dense states
 * get are kept in the block that becomes the file's dense-row table (state numbers
 * first, turned into next-state codes when the automaton is compiled). */
#ifndef ZVC_AUTOMATON_H
#define ZVC_AUTOMATON_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>
#include <vector>

#include "zvc_pinfo.h"

namespace zvc {

constexpr size_t kRuleEntrySize = 32;

/* Asks for huge pages over the inside of a block of `size` bytes that is about to be
 * written for the first time (a hint; small blocks are left alone). */
void hint_huge_pages(void *block, size_t size);

/* The allocator of the state vector: plain malloc blocks with the huge-page hint, so
 * that growing to a few hundred thousand states costs few page faults. */
template <class T>
struct table_allocator {
    using value_type = T;
    table_allocator() = default;
    template <class U>
    table_allocator(const table_allocator<U> &) {}
    T *allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void *p = malloc(n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        hint_huge_pages(p, n * sizeof(T));
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { free(p); }
    template <class U>
    bool operator==(const table_allocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const table_allocator<U> &) const { return false; }
};

struct trie_rule {
    uint32_t id;
    uint8_t entry[kRuleEntrySize];
};

struct trie_state {
    std::vector<uint32_t> children; /* byte << 24 | state, sorted by byte */
    std::vector<uint32_t> rules;    /* indexes into pattern_trie::rules, in id order */
    int depth = 0;
    int parent = 0;
    int fail = 0;
    int number = 0;   /* compiled number */
    int branches = 0; /* filled child slots */
    uint8_t byte = 0;
    bool mark = false;
};

struct pattern_trie {
    std::vector<trie_state, table_allocator<trie_state>> states; /* creation order; empty until the first pattern */
    std::vector<trie_rule> rules;
    std::vector<int> by_depth;      /* states sorted by depth (add_faillinks) */
    uint32_t *rows = nullptr;       /* dense rows, 256 words each (optimizepattern) */
    std::vector<int> row_of;        /* dense row of a state, -1 for sparse states */
    size_t dense = 0;               /* dense states, the root included */
};

/* Whether a state gets a full row: the root and states of depth below 4, or busy ones. */
inline bool dense_state(const trie_state &s) { return s.depth < 4 || s.branches > 4; }

void trie_clear(pattern_trie *root);
void addpattern1(pattern_trie *root, const uint8_t *bytes, int length, const uint8_t entry[kRuleEntrySize]);
void add_faillinks(pattern_trie *root);
void optimizepattern(pattern_trie *root);
/* Fills the 112-byte automaton record and hands it its arrays (malloc blocks the file
 * writer frees). Field 88 (extra match entries) and field 80 (counter map size) are
 * read as the back end set them. */
void compilepattern(parse_info *pi, pattern_trie *root, uint8_t *record);
void initpattern(uint8_t *record);

/* Debug dumps on standard output. */
void dumppset(const pattern_trie *root);
void dumptrie(const pattern_trie *root, int state);
/* The state's name for the dumps, in `buffer` (256 bytes). */
const char *PN(const pattern_trie *root, int state, char *buffer);

/* The child of a state on a (lower-cased) byte, or -1. */
int trie_child(const trie_state &s, uint8_t byte);

/* Match-entry flags, in the big-endian word at 24 of a match entry. */
constexpr uint32_t kRunBit0 = 0x1;
constexpr uint32_t kRunBit1 = 0x2;
constexpr uint32_t kRunSameLength = 0x4;
constexpr uint32_t kRunLast = 0x10;

} // namespace zvc

#endif
