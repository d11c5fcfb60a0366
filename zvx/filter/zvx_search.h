/* Payload matchers of the compiled filter file: bit-parallel regular expressions and
 * Horspool string search.
 *
 * The compiler builds the records (regular-expression record: 263 big-endian u32
 * words; string-search record: 259 words) and the driver runs the scanners over
 * payload bytes; the scanners here are the reference the driver follows and what the
 * tests run.
 *
 * Regular-expression record, one bit per position (bit 0 = first position):
 *   0 optional positions, 1 the position before each run of optional positions (bit 31
 *   for a run at position 0), 2 the last position of each such run, 3 + b the positions
 *   byte b may match, 259 repeatable positions, 260 start positions, 261 accepting
 *   positions, 262 bit 31 = anchored.
 * String-search record: 0..255 skip per byte, 256 pattern length, 257 string-area
 * offset of the pattern (set by the caller), 258 nocase flag (set by the caller). */
#ifndef ZVX_SEARCH_H
#define ZVX_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZVX_BPREG_WORDS = 263,
    ZVX_BPREG_SIZE = ZVX_BPREG_WORDS * 4,
    ZVX_BPREG_OPTIONAL = 0,
    ZVX_BPREG_RUN_BEFORE = 1,
    ZVX_BPREG_RUN_LAST = 2,
    ZVX_BPREG_MASKS = 3,
    ZVX_BPREG_REPEAT = 259,
    ZVX_BPREG_START = 260,
    ZVX_BPREG_ACCEPT = 261,
    ZVX_BPREG_ANCHOR = 262,
    ZVX_BPREG_MAX_POSITIONS = 32,

    ZVX_HP_WORDS = 259,
    ZVX_HP_SIZE = ZVX_HP_WORDS * 4,
    ZVX_HP_LENGTH = 256,
    ZVX_HP_STRING = 257,
    ZVX_HP_NOCASE = 258,
};

/* Errors of bpreg_compile (all negative; the caller reports "error in regexp"). */
enum {
    ZVX_BPREG_EBADESCAPE = -1,   /* unknown escape, bad "\x" digits */
    ZVX_BPREG_EENDESCAPE = -2,   /* backslash at the end */
    ZVX_BPREG_ETOOLONG = -3,     /* a 33rd position */
    ZVX_BPREG_EQUANT = -4,       /* quantifier with nothing before it, or last token */
    ZVX_BPREG_EALTERN = -5,      /* "|" first, after a quantifier or "|", last, or anchored */
    ZVX_BPREG_EBRACKET = -6,     /* unterminated class, second "^", dash without two bytes */
    ZVX_BPREG_EARG = -7,         /* null record or text */
};

/* ASCII case tables (A-Z and a-z only), filled from the start. */
extern unsigned char trlower[256];
extern unsigned char trupper[256];

/* Adds the bytes of a class letter (a d w s p c, upper case = complement, or ".") to
 * position `position` of the record, or, when `set` is given, to that 256-bit set (bit
 * c % 8 of byte c / 8). Returns 0, or -1 for a letter that names no class or a position
 * beyond 31. */
int fillspecial(uint8_t *record, int position, int letter, uint8_t *set);

/* Compiles `length` bytes of expression into `record` (ZVX_BPREG_SIZE bytes, normally
 * zero). 0 on success (an empty expression leaves the record unchanged), else one of
 * the errors above; the record is written only on success, every word of it. */
int bpreg_compile(const char *pattern, size_t length, uint8_t *record);

/* Runs the record over `count` bytes from state *state: the index of the byte at which
 * a match ends (or, anchored, the first byte that empties the state), else -1. The state
 * is written back, so a scan goes on over the next buffer. */
long bpreg_scan(const uint8_t *record, uint32_t *state, const uint8_t *data, size_t count);

/* Builds the skip table of `m` pattern bytes; with nocase the pattern is lower-cased in
 * place. Words 257 and 258 are left to the caller. */
void hp_prep(uint8_t *pattern, uint32_t m, uint8_t *record, int nocase);

/* The offset just past the first occurrence at or after `start`, or -1. `nocase` is
 * the record's word 258. */
long hp_scan(const uint8_t *record, const uint8_t *pattern, const uint8_t *data, size_t length, size_t start);

#ifdef __cplusplus
}
#endif

#endif
