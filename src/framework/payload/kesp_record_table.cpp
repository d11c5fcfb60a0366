/* The walker of record tables: one deep free and one dump for every record a table
 * describes. Members are read and written through their offsets with memcpy, so a
 * table never makes the walker read a member at a misaligned or mistyped address.
 * Chains are walked iteratively; nesting is as deep as the tables nest.
 *
 * A dump builds each line in one growing buffer and logs it whole through the
 * framework's frame with the source label of the record being dumped (an embedded
 * record writes into its holder's line and under its holder's label). */
#include "kespcommon/kesp_record_table.h"

#include <glib.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_ioplugin.h"
#include "payload/kesp_payload_log.h"

namespace {

// Label for dump lines of a table that names no source.
const char kDefaultSrc[] = "kesp_record";

typedef void (*release_func)(void *);

// Offsets come from the field tables, relative to the start of the record being walked or of an
// embedded one.
unsigned char *at(void *record, size_t offset) { return static_cast<unsigned char *>(record) + offset; }

const unsigned char *at(const void *record, size_t offset)
{
    return static_cast<const unsigned char *>(record) + offset;
}

template <typename T> T load(const void *record, size_t offset)
{
    T value;
    memcpy(&value, at(record, offset), sizeof(T));
    return value;
}

template <typename T> void store(void *record, size_t offset, T value)
{
    memcpy(at(record, offset), &value, sizeof(T));
}

// Pointer members are read and cleared by the same memcpy path as numbers.
void *pointer_at(const void *record, size_t offset) { return load<void *>(record, offset); }

void clear_pointer(void *record, size_t offset) { store<void *>(record, offset, nullptr); }

/* Count of a counted list; never trusted below 0. */
int32_t count_at(const void *record, size_t offset)
{
    // A negative stored count reads as 0, so the list loops simply do not run.
    const int32_t count = load<int32_t>(record, offset);
    return count > 0 ? count : 0;
}

void release_fields(const kesp_record_table *table, void *record);

// Releases what one entry owns and then nulls the pointer, so a record cleared and later freed
// finds null the second time; each kind here accepts null or checks for it, except custom entries,
// which depend on their own release function.
void release_field(const kesp_record_field &f, void *record)
{
    switch (f.kind) {
    case KESP_REC_TEXT:
    case KESP_REC_BLOCK:
        free(pointer_at(record, f.offset));
        clear_pointer(record, f.offset);
        break;
    case KESP_REC_GTEXT:
        g_free(pointer_at(record, f.offset));
        clear_pointer(record, f.offset);
        break;
    case KESP_REC_BLOCK_FN: {
        void *block = pointer_at(record, f.offset);
        if (block == nullptr)
            break;
        // aux holds the offset of the member in the same record that holds the block's release
        // function; with none set, free() is used.
        release_func release = load<release_func>(record, f.aux);
        if (release != nullptr)
            release(block);
        else
            free(block);
        clear_pointer(record, f.offset);
        break;
    }
    // A plug-in frees itself through cf_Free when it has one.
    case KESP_REC_IOPLUGIN: {
        KXIOPlugIn *plugin = static_cast<KXIOPlugIn *>(pointer_at(record, f.offset));
        if (plugin == nullptr)
            break;
        if (plugin->cf_Free != nullptr)
            plugin->cf_Free(plugin);
        else
            free(plugin);
        clear_pointer(record, f.offset);
        break;
    }
    case KESP_REC_TEXT_ARRAY:
        // Here aux is the number of pointer slots in the fixed array; each slot is freed and
        // nulled.
        for (size_t i = 0; i < f.aux; ++i) {
            const size_t offset = f.offset + i * sizeof(char *);
            free(pointer_at(record, offset));
            clear_pointer(record, offset);
        }
        break;
    case KESP_REC_TEXT_LIST:
    // aux is the offset of the int32 count; once entries and array are freed, pointer and count
    // are both reset so they stay consistent.
    case KESP_REC_RECORD_LIST: {
        void **entries = static_cast<void **>(pointer_at(record, f.offset));
        if (entries != nullptr) {
            const int32_t count = count_at(record, f.aux);
            for (int32_t i = 0; i < count; ++i) {
                if (f.kind == KESP_REC_TEXT_LIST)
                    free(entries[i]);
                else
                    kesp_record_free(f.table, entries[i]);
            }
            free(entries);
        }
        clear_pointer(record, f.offset);
        store<int32_t>(record, f.aux, 0);
        break;
    }
    case KESP_REC_RECORD:
        // A nested record is freed through its own table, including any chain it heads.
        kesp_record_free(f.table, pointer_at(record, f.offset));
        clear_pointer(record, f.offset);
        break;
    // An embedded record lives inside its holder's memory: only what it owns is released, not the
    // record itself.
    case KESP_REC_EMBED:
        release_fields(f.table, at(record, f.offset));
        break;
    case KESP_REC_EMBED_ARRAY:
        // Elements are f.table->size bytes apart. Example: with size 24, element 2 starts 48 bytes
        // past f.offset.
        for (size_t i = 0; i < f.aux; ++i)
            release_fields(f.table, at(record, f.offset + i * f.table->size));
        break;
    // The custom release gets the whole holder record and the entry, so it can reach any member it
    // needs.
    case KESP_REC_CUSTOM:
        if (f.custom->release != nullptr)
            f.custom->release(record, &f);
        break;
    default: /* numbers, inline texts, borrowed texts and line entries own nothing */
        break;
    }
}

// Entries flagged KESP_REC_F_NOFREE are skipped, leaving their memory to whoever else holds it.
void release_fields(const kesp_record_table *table, void *record)
{
    for (size_t i = 0; i < table->n_fields; ++i) {
        const kesp_record_field &f = table->fields[i];
        if ((f.flags & KESP_REC_F_NOFREE) == 0)
            release_field(f, record);
    }
}

/* The line being built; a line with no text yet is not written. */
struct Line {
    // One buffer serves every line of a dump, nested records included; end_line empties it after
    // each write.
    GString *text;
};

// A null label falls back to kDefaultSrc.
void emit(const char *src, const char *text)
{
    KESP_LOG_AS(src != nullptr ? src : kDefaultSrc, KESP_LOG_DEBUG, "%s", text);
}

void end_line(Line &line, const char *src)
{
    // An empty buffer writes nothing, so ending a line twice, or one no entry wrote into, logs no
    // blank line.
    if (line.text->len == 0)
        return;
    emit(src, line.text->str);
    g_string_truncate(line.text, 0);
}

void append(Line &line, const char *text) { g_string_append(line.text, text); }

// Reads the member by its size, sign-extending when KESP_REC_F_SIGNED is set, then prints by kind;
// narrower members print as 32 bits. Example: a 1-byte member holding 0xFF prints 255 as DEC
// without the flag; with it, value is -1 and prints -1 as DEC, 4294967295 as UDEC and ffffffff as
// HEX.
void append_number(Line &line, const kesp_record_field &f, const void *record)
{
    uint64_t bits = 0;
    int64_t value = 0;
    switch (f.size) {
    case 1:
        bits = load<uint8_t>(record, f.offset);
        value = (f.flags & KESP_REC_F_SIGNED) ? load<int8_t>(record, f.offset) : int64_t(bits);
        break;
    case 2:
        bits = load<uint16_t>(record, f.offset);
        value = (f.flags & KESP_REC_F_SIGNED) ? load<int16_t>(record, f.offset) : int64_t(bits);
        break;
    case 4:
        bits = load<uint32_t>(record, f.offset);
        value = (f.flags & KESP_REC_F_SIGNED) ? load<int32_t>(record, f.offset) : int64_t(bits);
        break;
    case 8:
        // An 8-byte member is read raw; only the kind decides whether it prints signed, DEC being
        // the signed one.
        bits = load<uint64_t>(record, f.offset);
        value = int64_t(bits);
        break;
    default: /* not a number member (an entry not made by KESP_REC_NUM): nothing to read */
        return;
    }
    const bool wide = f.size == 8;
    switch (f.kind) {
    case KESP_REC_DEC:
        if (wide)
            g_string_append_printf(line.text, "%" PRId64, value);
        else
            g_string_append_printf(line.text, "%d", int32_t(uint32_t(value)));
        break;
    case KESP_REC_UDEC:
        if (wide)
            g_string_append_printf(line.text, "%" PRIu64, bits);
        else
            g_string_append_printf(line.text, "%u", uint32_t(value));
        break;
    case KESP_REC_HEX:
        if (wide)
            g_string_append_printf(line.text, "%08" PRIx64, bits);
        else
            g_string_append_printf(line.text, "%08x", uint32_t(value));
        break;
    case KESP_REC_HEX_UPPER:
        if (wide)
            g_string_append_printf(line.text, "%08" PRIX64, bits);
        else
            g_string_append_printf(line.text, "%08X", uint32_t(value));
        break;
    // Prints 1 when any bit of the mask in aux is set. Example: aux 0x4 and member 0x6 give 1.
    default: /* KESP_REC_BIT */
        g_string_append(line.text, (bits & f.aux) != 0 ? "1" : "0");
        break;
    }
}

// A null text prints as "(null)", inside the quotes when quoted.
void append_text(Line &line, const char *text, bool quoted)
{
    if (quoted)
        g_string_append_c(line.text, '"');
    g_string_append(line.text, text != nullptr ? text : "(null)");
    if (quoted)
        g_string_append_c(line.text, '"');
}

/* One line per present entry of a text list. */
void dump_texts(const char *src, const char *label, char *const *texts, size_t count, Line &line)
{
    // g_string_printf replaces the buffer's content, so callers end the pending line first and
    // nothing waiting is lost. Null entries are skipped but keep their index: [a, null, c] prints
    // label[0]=a and label[2]=c.
    for (size_t i = 0; i < count; ++i) {
        if (texts[i] == nullptr)
            continue;
        g_string_printf(line.text, "%s[%zu]=%s", label, i, texts[i]);
        end_line(line, src);
    }
}

void dump_record(const kesp_record_table *table, const void *record, Line &line);

// Appends one record's entries to the current line; index is the record's chain position, printed
// by KESP_REC_INDEX entries. Entries without a label are neither printed nor able to end a line.
void dump_fields(const kesp_record_table *table, const void *record, const char *src, int index,
                 Line &line)
{
    for (size_t i = 0; i < table->n_fields; ++i) {
        const kesp_record_field &f = table->fields[i];
        if (f.label == nullptr)
            continue;
        switch (f.kind) {
        case KESP_REC_DEC:
        case KESP_REC_UDEC:
        case KESP_REC_HEX:
        case KESP_REC_HEX_UPPER:
        case KESP_REC_BIT:
            append(line, f.label);
            append_number(line, f, record);
            break;
        case KESP_REC_TEXT:
        case KESP_REC_GTEXT:
        case KESP_REC_TEXT_REF:
            append(line, f.label);
            append_text(line, static_cast<const char *>(pointer_at(record, f.offset)),
                        (f.flags & KESP_REC_F_QUOTED) != 0);
            break;
        case KESP_REC_INLINE_TEXT: {
            const char *text = reinterpret_cast<const char *>(at(record, f.offset));
            append(line, f.label);
            // Reads at most f.aux bytes, so a buffer filled to its end without NUL still stops at
            // its size.
            g_string_append_len(line.text, text, gssize(strnlen(text, f.aux)));
            break;
        }
        case KESP_REC_BLOCK: {
            append(line, f.label);
            const unsigned char *block = static_cast<const unsigned char *>(pointer_at(record, f.offset));
            // aux is the block's byte count; a null block leaves just the label.
            for (size_t b = 0; block != nullptr && b < f.aux; ++b)
                g_string_append_printf(line.text, "%02X", block[b]);
            break;
        }
        case KESP_REC_INDEX:
            append(line, f.label);
            g_string_append_printf(line.text, "%d", index);
            break;
        case KESP_REC_ADDRESS:
            append(line, f.label);
            g_string_append_printf(line.text, "(%p)", record);
            break;
        case KESP_REC_NOTE:
            // A note is always a line of its own: the pending text is written first.
            end_line(line, src);
            emit(src, f.label);
            break;
        case KESP_REC_TEXT_ARRAY:
            end_line(line, src);
            dump_texts(src, f.label, reinterpret_cast<char *const *>(at(record, f.offset)), f.aux, line);
            break;
        case KESP_REC_TEXT_LIST: {
            end_line(line, src);
            char *const *texts = static_cast<char *const *>(pointer_at(record, f.offset));
            if (texts != nullptr)
                dump_texts(src, f.label, texts, size_t(count_at(record, f.aux)), line);
            break;
        }
        case KESP_REC_RECORD:
        case KESP_REC_RECORD_LIST:
        case KESP_REC_CUSTOM:
            end_line(line, src);
            // An empty label prints no heading, but the pending line is still ended; nested
            // records then dump on their own lines under their own table's label.
            if (f.label[0] != '\0')
                emit(src, f.label);
            if (f.kind == KESP_REC_CUSTOM) {
                if (f.custom->dump != nullptr)
                    f.custom->dump(record, &f);
            } else if (f.kind == KESP_REC_RECORD) {
                const void *nested = pointer_at(record, f.offset);
                if (nested != nullptr)
                    dump_record(f.table, nested, line);
            } else {
                void *const *entries = static_cast<void *const *>(pointer_at(record, f.offset));
                const int32_t count = entries != nullptr ? count_at(record, f.aux) : 0;
                for (int32_t e = 0; e < count; ++e)
                    if (entries[e] != nullptr)
                        dump_record(f.table, entries[e], line);
            }
            break;
        case KESP_REC_EMBED:
        case KESP_REC_EMBED_ARRAY: {
            // Embedded records continue the holder's line under the holder's label and index,
            // element after element.
            append(line, f.label);
            const size_t n = f.kind == KESP_REC_EMBED ? 1 : f.aux;
            for (size_t e = 0; e < n; ++e)
                dump_fields(f.table, at(record, f.offset + e * f.table->size), src, index, line);
            break;
        }
        // These kinds also skip the KESP_REC_F_EOL check below.
        default: /* blocks with a release function and plug-ins are not dumped */
            continue;
        }
        // The line ends after the entry has been written.
        if (f.flags & KESP_REC_F_EOL)
            end_line(line, src);
    }
}

// Writes the head, then each record of the chain with its index from 0, each ending its own line,
// then the tail; a table without a link dumps one record at index 0.
void dump_record(const kesp_record_table *table, const void *record, Line &line)
{
    if (table->head != nullptr)
        emit(table->src, table->head);
    int index = 0;
    for (const void *node = record; node != nullptr; ++index) {
        dump_fields(table, node, table->src, index, line);
        end_line(line, table->src);
        node = table->link != KESP_REC_NO_LINK ? pointer_at(node, table->link) : nullptr;
    }
    if (table->tail != nullptr)
        emit(table->src, table->tail);
}

} // namespace

// Frees a record and every record linked after it; next is read before release_fields and free
// because the link lives in memory about to be freed. A null table or record does nothing.
void kesp_record_free(const kesp_record_table *table, void *record)
{
    if (table == nullptr)
        return;
    while (record != nullptr) {
        void *next = table->link != KESP_REC_NO_LINK ? pointer_at(record, table->link) : nullptr;
        release_fields(table, record);
        free(record);
        record = next;
    }
}

// Releases what the record owns and nulls those members, but keeps the record's own memory.
void kesp_record_clear(const kesp_record_table *table, void *record)
{
    if (table != nullptr && record != nullptr)
        release_fields(table, record);
}

void kesp_record_dump(const kesp_record_table *table, const void *record)
{
    // Returns before allocating the buffer when debug logging is off.
    if (table == nullptr || record == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    // The buffer starts at 256 bytes and grows as lines need.
    Line line = {g_string_sized_new(256)};
    dump_record(table, record, line);
    g_string_free(line.text, TRUE);
}
