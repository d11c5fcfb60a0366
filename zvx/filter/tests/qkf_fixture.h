/* Test fixtures for the compiled filter file: a header whose tables are filled from a
 * seeded generator, written to bytes; plain images; exact-size aligned buffers. */
#ifndef ZVX_TESTS_QKF_FIXTURE_H
#define ZVX_TESTS_QKF_FIXTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zvx_filefmt.h"

namespace zvx_test {

using bytes = std::vector<uint8_t>;

struct automaton_spec {
    int states = 0;         /* field 40; 0 = no automaton */
    uint32_t dense_rows = 0; /* field 108 */
    uint32_t branches = 0;  /* field 24 */
    uint32_t taken = 0;     /* field 84 */
    uint32_t reserved = 0;  /* field 88 */
    int counters = 0;       /* field 80 */
};

/* Counts of every table. The defaults exercise padding (odd sizes), an empty table
 * (tag 19) and an automaton without states between two with states. */
struct fixture_spec {
    uint32_t seed = 1;
    int micro = 2;
    int logrules = 3;
    int classes = 4;
    int globals = 3;
    int contypes = 3;
    int dynports = 4;
    int ifconfigs = 2;
    int pfrules = 3;
    int schedules = 2;
    int macs = 3;
    int ports = 5;
    int ips18 = 2;
    int ips19 = 0;
    int contexts = 2;
    int strings = 13;
    int options = 1;
    uint32_t option_bytes = 122;
    int events = 3;
    int eventrules = 4;
    int subops = 5;
    int lexops = 3;
    int munch = 1;
    int regex = 1;
    int strsearch = 1;
    int fltdefs = 2;
    std::vector<automaton_spec> automata = {
        {3, 2, 5, 2, 1, 2},
        {0, 0, 0, 0, 0, 0},
        {7, 3, 9, 4, 0, 0},
    };
};

/* One filled header with its tables. The writer frees every table but 8 and 9, which
 * this fixture keeps (as the compiler's parse state does). */
struct fixture {
    explicit fixture(const fixture_spec &s = fixture_spec());
    ~fixture();
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;

    /* Runs the writer into a temporary file and returns the file; rc gets its result. */
    bytes write(int *rc = nullptr);
    /* Releases the tables when the writer was not run. */
    void release();

    fixture_spec spec;
    filter_header *header;
    bool written = false;
    /* Plain copies of each table's bytes, by tag (2..30, 100 = strings, 101 = option
     * index, 102 = option bytes, 200 + j = block of automaton j). */
    std::vector<bytes> expect;
    bytes class_filters; /* table 8 */
    bytes class_vars;    /* table 9 */
};

/* Writes any header (used with hand-made ones); the file's bytes. */
bytes write_header(filter_header *h, int *rc);

/* The file with everything from offset 4352 up to the trailing magic unscrambled. */
bytes plain_image(const bytes &file);
/* The inverse: a plain image scrambled into a file. */
bytes scramble_image(const bytes &plain);
/* SHA-1 of a plain image as the digest covers it: header with zero digest bytes, all but
 * the two directory records (from the start of tag 5 to the end of tag 6's mark), and
 * without the trailing magic. */
bytes image_digest(const bytes &plain, size_t dir_start, size_t dir_end);

/* An 8-byte-aligned copy of exactly the given size, so that the address sanitizer sees
 * any read past its end. */
class aligned_copy {
public:
    explicit aligned_copy(const bytes &b, size_t offset_in_block = 0);
    ~aligned_copy();
    aligned_copy(const aligned_copy &) = delete;
    aligned_copy &operator=(const aligned_copy &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    bytes contents() const { return bytes(data_, data_ + size_); }

private:
    void *block_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

/* Reads a copy with zvx_read_filters (or the mini reader). */
int read_copy(const bytes &file, bool mini = false);

/* Layout of one file as the format places it, computed from the counts alone and
 * independently of the writer: the offset of each mark by tag, and the other landmarks. */
struct layout {
    size_t mark[31] = {};
    size_t record[31] = {};
    size_t mid_magic = 0;
    size_t strings = 0;
    size_t options = 0;
    size_t automata = 0;
    size_t trailing = 0;
    size_t size = 0;
};
layout expected_layout(const fixture_spec &s);

bytes read_file(const std::string &path);

} // namespace zvx_test

#endif
