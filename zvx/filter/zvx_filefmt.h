/* Compiled filter file (".qkf"): writer and readers.
 *
 * The file is what the kernel packet-filter driver consumes unchanged: a plain header
 * with revision, version, digest and system settings, then records each on an 8-byte
 * boundary and most followed by a mark {0xACFEEDAC, sequence}, all scrambled, and a plain
 * trailing magic. All integers are big-endian. Field offsets are in qkf_layout.h; records
 * are accessed through the record layer of qkf_bytes.h. */
#ifndef ZVX_FILEFMT_H
#define ZVX_FILEFMT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVX_HEADER_SIZE 4344

#ifdef __cplusplus
#define ZVX_ALIGN8 alignas(8)
#else
#define ZVX_ALIGN8 _Alignas(8)
#endif

/* The header record, bytes in file order. Its pointer slots name the tables that the
 * writer writes; a reader points them into its buffer. */
struct filter_header {
    ZVX_ALIGN8 unsigned char bytes[ZVX_HEADER_SIZE];
};

/* Reader traces on standard output ("pad @...", "check @...", ...); off by default. */
extern int zvx_debug;
/* Writer messages ("hash: ...", digest failures, short writes); on by default. */
extern int zvc_stdout;

/* Writes the whole file described by `header` to `file` (binary, seekable, at offset
 * 0), then releases the directory records and every table they and the header point
 * to, except tables 8 and 9 (per-class counts), which belong to the caller. The header
 * must not be used again. Returns 0, or -1 when a write came short, the digest could
 * not be computed, or the header describes a table it does not hold. */
int zvx_write_filters(struct filter_header *header, FILE *file);

/* Releases what the writer would release, without writing, and clears the header's
 * pointer slots: for a header that is not going to be written. */
void zvx_free_filters(struct filter_header *header);

/* Checks and unscrambles, in place, a whole compiled file in an 8-byte-aligned buffer
 * and points every pointer slot into the buffer. 0 success; -28 trailing magic missing
 * (the buffer is then unchanged) or size below 4; -1 any other failure (then the buffer
 * is partly unscrambled and must be discarded). Never reads or writes outside the
 * buffer. */
int zvx_read_filters(size_t size, void *buffer);
/* The same for the mini part only (the prefix up to and including the mid magic word);
 * the pointers of the later tables are left zero and no digest is compared. -28 when
 * the part does not end with the magic word. */
int zvx_read_filters_mini(size_t size, void *buffer);
/* Common reader: `mini` non-zero selects the mini part. */
int zvx_read_filters_gen(size_t size, void *buffer, int mini);

#ifdef __cplusplus
}
#endif

#endif
