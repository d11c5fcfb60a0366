/* Payload records described once: a record is a table of its members (kind, offset,
 * label), and one walker frees it deeply and one writes its debug dump. Adding a
 * record means adding its table; its free and dump are one-line calls of
 * kesp_record_free and kesp_record_dump with that table.
 *
 * Freeing. kesp_record_free releases every member the table owns, in table order,
 * then the record itself; when the table describes a chain node (KESP_RECORD_CHAIN)
 * it frees the node and every node after it, iteratively. kesp_record_clear releases
 * the owned members of a record that lives inside another (or on the stack) and sets
 * them to null (counts of lists to 0), leaving the block itself. Frees accept null.
 *
 * Dumping. kesp_record_dump writes lines at severity 7 in the framework's frame with
 * the table's source label (nothing at all when severity 7 is off). An entry with a
 * null label is not dumped (it is only freed). Value entries append their label and
 * then their value to the current line; an entry flagged KESP_REC_F_EOL ends the
 * line after it. A line is also ended before every entry that writes lines of its
 * own (notes, lists, nested records) and at the end of each record; a line without
 * text is not written. Labels are written exactly as they stand, separators
 * included (", pid="), so a table reads like the lines it writes.
 *
 * Tables are written in C++ with the KESP_REC_* macros below; the layout of the
 * table itself is plain C. */
#ifndef KESP_RECORD_TABLE_H
#define KESP_RECORD_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

/* Kinds of table entries. */
enum kesp_record_kind {
    /* Integer members; width and signedness come from the member's type. */
    KESP_REC_DEC,       /* as printf's %d of the value converted to int (%lld for 64 bits) */
    KESP_REC_UDEC,      /* as %u (%llu for 64 bits) */
    KESP_REC_HEX,       /* at least 8 lower-case hexadecimal digits, as %08x (%08llx) */
    KESP_REC_HEX_UPPER, /* at least 8 upper-case digits, as %08X (%08llX) */
    KESP_REC_BIT,       /* 1 when the bits of aux are set in the member, else 0 */

    /* Texts: an absent text is dumped as "(null)". */
    KESP_REC_TEXT,        /* char *, owned, released with free */
    KESP_REC_GTEXT,       /* char *, owned, released with g_free */
    KESP_REC_TEXT_REF,    /* const char *, not owned: dumped only */
    KESP_REC_INLINE_TEXT, /* char[aux] inside the record: dumped up to its NUL or its aux bytes */

    /* Owned blocks. */
    KESP_REC_BLOCK,    /* void *, released with free; dumped as aux bytes of upper-case
                        * hexadecimal, an absent block as nothing */
    KESP_REC_BLOCK_FN, /* void *, released by the void (*)(void *) member at offset aux, or
                        * by free when that member is null; not dumped */
    KESP_REC_IOPLUGIN, /* KXIOPlugIn *, released through its cf_Free, or by free when that
                        * slot is empty; not dumped */

    /* Lists of texts; each present entry is dumped on a line of its own as
     * label "[i]=" text, absent entries are skipped. */
    KESP_REC_TEXT_ARRAY, /* char *[aux] inside the record, each owned */
    KESP_REC_TEXT_LIST,  /* char **, owned, with int32_t count at offset aux; a count below
                          * 1 releases only the array */

    /* Other records, described by the entry's table. A non-empty label is a line of
     * its own before the nested record's lines, written also when it is absent. */
    KESP_REC_RECORD,      /* pointer to a record (with a chain table: to the first node) */
    KESP_REC_RECORD_LIST, /* pointer array with int32_t count at offset aux, like a text list */
    KESP_REC_EMBED,       /* record inside this one: cleared, not freed; its values continue
                           * the current line after the label */
    KESP_REC_EMBED_ARRAY, /* aux records in a row inside this one, handled like KESP_REC_EMBED */

    /* Entries without a member. */
    KESP_REC_NOTE,    /* the label as a line of its own */
    KESP_REC_INDEX,   /* position of the node in its chain, from 0 (0 outside a chain) */
    KESP_REC_ADDRESS, /* the record's address as "(%p)" */

    /* A member released and dumped by the functions of the entry's custom record;
     * a non-empty label is a line of its own before what the dump writes. */
    KESP_REC_CUSTOM
};

/* Entry flags. */
#define KESP_REC_F_EOL 0x1u    /* the current line ends after this entry */
#define KESP_REC_F_QUOTED 0x2u /* the text is written between double quotes */
#define KESP_REC_F_NOFREE 0x4u /* dumped only: another entry (or nobody) releases the member */
#define KESP_REC_F_SIGNED 0x8u /* set by KESP_REC_NUM for a signed member */

/* The link offset of a table that describes no chain. */
#define KESP_REC_NO_LINK ((size_t)-1)

struct kesp_record_table;
struct kesp_record_field;

/* Release and dump of a KESP_REC_CUSTOM member; either may be null. */
typedef struct kesp_record_custom {
    void (*release)(void *record, const struct kesp_record_field *field);
    void (*dump)(const void *record, const struct kesp_record_field *field);
} kesp_record_custom;

typedef struct kesp_record_field {
    uint16_t kind;  /* enum kesp_record_kind */
    uint16_t flags; /* KESP_REC_F_* */
    uint32_t size;  /* bytes of a number member */
    const char *label;
    size_t offset;  /* of the member in the record */
    size_t aux;     /* as the kind says */
    const struct kesp_record_table *table;   /* nested records */
    const struct kesp_record_custom *custom; /* KESP_REC_CUSTOM */
} kesp_record_field;

typedef struct kesp_record_table {
    const char *src; /* source label of its dump lines */
    size_t size;     /* bytes of one record */
    const kesp_record_field *fields;
    size_t n_fields;
    size_t link;      /* offset of the next-node pointer of a chain, or KESP_REC_NO_LINK */
    const char *head; /* line before the record's (the whole chain's) lines, or null */
    const char *tail; /* line after them, or null */
} kesp_record_table;

/* Releases what the record owns, then the record (a chain: every node). */
KESP_API void kesp_record_free(const kesp_record_table *table, void *record);
/* Releases what the record owns and clears those members; the block stays. */
KESP_API void kesp_record_clear(const kesp_record_table *table, void *record);
/* Writes the record's lines at severity 7. */
KESP_API void kesp_record_dump(const kesp_record_table *table, const void *record);

KESP_C_END

#ifdef __cplusplus
#include <type_traits>

namespace kesp_record_detail {
template <typename M> constexpr uint16_t number_flags(unsigned flags)
{
    static_assert(std::is_integral<M>::value, "a number entry needs an integer member");
    static_assert(sizeof(M) <= 8, "a number entry needs an integer member");
    return static_cast<uint16_t>(flags | (std::is_signed<M>::value ? KESP_REC_F_SIGNED : 0u));
}
template <typename M> constexpr size_t count_offset(size_t offset)
{
    static_assert(std::is_same<M, int32_t>::value, "a list count is an int32_t member");
    return offset;
}
template <typename M> constexpr size_t release_offset(size_t offset)
{
    static_assert(std::is_same<M, void (*)(void *)>::value, "a release member is void (*)(void *)");
    return offset;
}
} // namespace kesp_record_detail

/* The type of a member, without reference or const. */
#define KESP_REC_MEMBER_TYPE(rec, member) \
    std::remove_cv_t<std::remove_reference_t<decltype(((rec *)nullptr)->member)>>

/* A number member (KESP_REC_DEC, _UDEC, _HEX, _HEX_UPPER). */
#define KESP_REC_NUM(type, member, kind, label, flags)                                    \
    {(kind), kesp_record_detail::number_flags<KESP_REC_MEMBER_TYPE(type, member)>(flags), \
     (uint32_t)sizeof(((type *)nullptr)->member), (label), offsetof(type, member), 0, nullptr, nullptr}
/* One bit (or bits) of a number member, written as 1 or 0. */
#define KESP_REC_NUM_BIT(type, member, mask, label, flags)                                          \
    {KESP_REC_BIT, kesp_record_detail::number_flags<KESP_REC_MEMBER_TYPE(type, member)>(flags),     \
     (uint32_t)sizeof(((type *)nullptr)->member), (label), offsetof(type, member), (mask), nullptr, \
     nullptr}
/* An owned text (KESP_REC_TEXT). */
#define KESP_REC_STR(type, member, label, flags) \
    {KESP_REC_TEXT, (flags), 0, (label), offsetof(type, member), 0, nullptr, nullptr}
/* A text, block or plug-in member; aux as the kind says (0 when it uses none). */
#define KESP_REC_FIELD(type, member, kind, label, flags, aux) \
    {(kind), (flags), 0, (label), offsetof(type, member), (aux), nullptr, nullptr}
/* A block member released by the function in another member. */
#define KESP_REC_RELEASED(type, member, release_member, label, flags)                \
    {KESP_REC_BLOCK_FN, (flags), 0, (label), offsetof(type, member),                 \
     kesp_record_detail::release_offset<KESP_REC_MEMBER_TYPE(type, release_member)>( \
         offsetof(type, release_member)),                                            \
     nullptr, nullptr}
/* A counted list: KESP_REC_TEXT_LIST (table null) or KESP_REC_RECORD_LIST. */
#define KESP_REC_LIST(type, member, count_member, kind, label, flags, table)     \
    {(kind), (flags), 0, (label), offsetof(type, member),                        \
     kesp_record_detail::count_offset<KESP_REC_MEMBER_TYPE(type, count_member)>( \
         offsetof(type, count_member)),                                          \
     (table), nullptr}
/* A nested record: KESP_REC_RECORD, _EMBED, or _EMBED_ARRAY with aux records. */
#define KESP_REC_NESTED(type, member, kind, label, flags, aux, table) \
    {(kind), (flags), 0, (label), offsetof(type, member), (aux), (table), nullptr}
/* A member handled by custom functions (which may read aux). */
#define KESP_REC_CUSTOM_FIELD(type, member, label, flags, aux, custom) \
    {KESP_REC_CUSTOM, (flags), 0, (label), offsetof(type, member), (aux), nullptr, (custom)}
/* An entry without a member: KESP_REC_NOTE, _INDEX or _ADDRESS. */
#define KESP_REC_LINE(kind, label, flags) {(kind), (flags), 0, (label), 0, 0, nullptr, nullptr}

#define KESP_REC_COUNT(fields) (sizeof(fields) / sizeof((fields)[0]))
/* The table of a record type. */
#define KESP_RECORD_TABLE(type, src, fields, head, tail) \
    {(src), sizeof(type), (fields), KESP_REC_COUNT(fields), KESP_REC_NO_LINK, (head), (tail)}
/* The table of a chain node linked through its member link. */
#define KESP_RECORD_CHAIN(type, link, src, fields, head, tail) \
    {(src), sizeof(type), (fields), KESP_REC_COUNT(fields), offsetof(type, link), (head), (tail)}
#endif

#endif
