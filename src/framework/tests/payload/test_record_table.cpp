/* The record-table walker on a toy record that holds one member of every kind: the
 * dump line of each kind, the frees and clears (the leak and address checkers
 * report what is left or released twice), counts that are not trusted, and long
 * chains. */
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_record_table.h"
#include "kesp_test_support.h"

namespace {

// Nested record reached from Toy in four shapes: a single pointer, a counted pointer array, an
// inline array of two, and a chain linked through next.
struct Leaf {
    int32_t id;
    char *name;
    // Followed only by kLeafChain, which is built with next as its link member; kLeaf has no link
    // member.
    Leaf *next;
};

// Holds one member for every field kind in kToyFields, so one dump, clear or free covers every
// kind.
struct Toy {
    int8_t small;
    uint8_t byte;
    uint16_t port;
    uint32_t word;
    int64_t big;
    uint64_t mask;
    char *text;
    char *gtext;
    const char *ref;
    // Filled with four characters and no NUL; the table entry gives the width as 4, and the
    // expected dump shows "abcd" with nothing after it.
    char inline_text[4];
    // The record does not store the length; the table entry supplies it, so the dump reads exactly
    // three bytes.
    unsigned char *digest; /* 3 bytes */
    // Released by calling the release member on it; after a clear the test expects this pointer
    // null but release still set.
    void *released;
    void (*release)(void *);
    KXIOPlugIn *plugin;
    // Fixed-size text array; only array[2] is set, and the expected dump has a line only for that
    // entry.
    char *array[3];
    // Element count for list; tests also set it to values that do not match the array, including
    // negatives.
    int32_t n_list;
    char **list;
    Leaf *leaf;
    int32_t n_leaves;
    Leaf **leaves;
    Leaf embedded[2];
    Leaf *chain;
    void *custom_member;
};

// Call counters for the three release paths; SetUp zeroes them so each test counts only its own
// calls.
int g_releases = 0;
int g_plugin_frees = 0;
int g_custom_releases = 0;

// Counts calls so a test can confirm the released member is freed exactly once.
void count_release(void *block)
{
    ++g_releases;
    free(block);
}

// Stored in the plug-in's cf_Free slot, so the walker's release of the plug-in is counted here.
void plugin_free(KXIOPlugIn *plugin)
{
    ++g_plugin_frees;
    free(plugin);
}

// Locates the member from the record base plus the field's offset, frees it and nulls it, so a
// second clear finds nothing to free and the counter shows the callback still ran.
void custom_release(void *record, const kesp_record_field *f)
{
    ++g_custom_releases;
    void **member = reinterpret_cast<void **>(static_cast<char *>(record) + f->offset);
    free(*member);
    *member = nullptr;
}

// Writes one debug line carrying the field's aux; with aux 7 the dump test expects "custom dump of
// aux 7", attributed to this source file and not to the table name.
void custom_dump(const void *, const kesp_record_field *f)
{
    KESP_LOG(KESP_LOG_DEBUG, "custom dump of aux %zu", f->aux);
}

const kesp_record_custom kCustom = {custom_release, custom_dump};

// The INDEX line prints a position; the expected dumps show 0 for the single leaf, for each
// record-list entry and for both embedded elements, and 0, 1 for chain members.
const kesp_record_field kLeafFields[] = {
    KESP_REC_LINE(KESP_REC_INDEX, "leaf ", 0),
    KESP_REC_NUM(Leaf, id, KESP_REC_DEC, ": id=", 0),
    KESP_REC_STR(Leaf, name, ", name=", 0),
};
// No start or end text, so a nested leaf adds only its own line.
const kesp_record_table kLeaf = KESP_RECORD_TABLE(Leaf, "toy_leaf", kLeafFields, nullptr, nullptr);
// Walks next from the head and frames the members with "chain start" and "chain end"; the test
// with 200000 links exercises this walk.
const kesp_record_table kLeafChain =
    KESP_RECORD_CHAIN(Leaf, next, "toy_chain", kLeafFields, "chain start", "chain end");

// Entries add text to the current dump line; the expected output shows a line ending after an
// F_EOL entry and before array, list and nested entries, which write lines of their own. Example:
// small is -1, so DEC gives -1 and UDEC gives 4294967295; big is INT64_MIN, so UDEC gives
// 9223372036854775808.
const kesp_record_field kToyFields[] = {
    KESP_REC_LINE(KESP_REC_ADDRESS, "toy", 0),
    KESP_REC_NUM(Toy, small, KESP_REC_DEC, " small=", 0),
    KESP_REC_NUM(Toy, small, KESP_REC_UDEC, "/", 0),
    KESP_REC_NUM(Toy, byte, KESP_REC_DEC, " byte=", 0),
    KESP_REC_NUM(Toy, port, KESP_REC_HEX, " port=", 0),
    KESP_REC_NUM(Toy, word, KESP_REC_DEC, " word=", 0),
    KESP_REC_NUM(Toy, word, KESP_REC_HEX_UPPER, "/", 0),
    KESP_REC_NUM(Toy, big, KESP_REC_DEC, " big=", 0),
    KESP_REC_NUM(Toy, big, KESP_REC_UDEC, "/", 0),
    KESP_REC_NUM(Toy, mask, KESP_REC_HEX_UPPER, " mask=", 0),
    KESP_REC_NUM_BIT(Toy, mask, 1ull << 63, " top=", 0),
    KESP_REC_NUM_BIT(Toy, mask, 1, " low=", KESP_REC_F_EOL),
    KESP_REC_STR(Toy, text, "text=", KESP_REC_F_QUOTED | KESP_REC_F_NOFREE),
    KESP_REC_FIELD(Toy, gtext, KESP_REC_GTEXT, " gtext=", 0, 0),
    KESP_REC_FIELD(Toy, ref, KESP_REC_TEXT_REF, " ref=", 0, 0),
    KESP_REC_FIELD(Toy, inline_text, KESP_REC_INLINE_TEXT, " inline=", 0, 4),
    KESP_REC_FIELD(Toy, digest, KESP_REC_BLOCK, " digest=", 0, 3),
    KESP_REC_RELEASED(Toy, released, release, " released is not dumped", 0),
    KESP_REC_FIELD(Toy, plugin, KESP_REC_IOPLUGIN, " nor the plug-in", 0, 0),
    KESP_REC_FIELD(Toy, array, KESP_REC_TEXT_ARRAY, "array", 0, 3),
    KESP_REC_LIST(Toy, list, n_list, KESP_REC_TEXT_LIST, "list", 0, nullptr),
    KESP_REC_NESTED(Toy, leaf, KESP_REC_RECORD, "leaf:", 0, 0, &kLeaf),
    KESP_REC_LIST(Toy, leaves, n_leaves, KESP_REC_RECORD_LIST, "", 0, &kLeaf),
    KESP_REC_NESTED(Toy, embedded, KESP_REC_EMBED_ARRAY, "embedded ", KESP_REC_F_EOL, 2, &kLeaf),
    KESP_REC_NESTED(Toy, chain, KESP_REC_RECORD, "", 0, 0, &kLeafChain),
    KESP_REC_LINE(KESP_REC_NOTE, "a note", 0),
    KESP_REC_CUSTOM_FIELD(Toy, custom_member, "custom:", 0, 7, &kCustom),
    KESP_REC_STR(Toy, text, nullptr, 0), /* frees what the dumped entry above only shows */
};
// The start and end texts frame every toy dump, so even a zeroed Toy gives the nine lines the
// absent-member tests count.
const kesp_record_table kToy = KESP_RECORD_TABLE(Toy, "toy", kToyFields, "toy start", "toy end");

const kesp_record_table &toy_table() { return kToy; }

// calloc leaves next null and id and name zeroed; a null name stays null, and the dump shows it as
// "(null)".
Leaf *new_leaf(int32_t id, const char *name)
{
    Leaf *leaf = static_cast<Leaf *>(calloc(1, sizeof(Leaf)));
    leaf->id = id;
    leaf->name = name != nullptr ? strdup(name) : nullptr;
    return leaf;
}

// Entry 1 is left null so the dump can show that null entries are skipped; with n 3 the list is
// "t0", null, "t2".
char **texts(int n)
{
    char **list = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    for (int i = 0; i < n; ++i)
        list[i] = i == 1 ? nullptr : strdup(("t" + std::to_string(i)).c_str());
    return list;
}

// Sets every member; array[0], array[1], leaves[0] and embedded[0].name stay null from calloc, so
// the dump shows how null entries are handled.
Toy *full_toy()
{
    Toy *t = static_cast<Toy *>(calloc(1, sizeof(Toy)));
    t->small = -1;
    t->byte = 255;
    t->port = 0xabc;
    t->word = 0xffffffffu;
    t->big = INT64_MIN;
    t->mask = 0x8000000000000000ull;
    t->text = strdup("quoted");
    t->gtext = g_strdup("from glib");
    t->ref = "borrowed";
    memcpy(t->inline_text, "abcd", 4);
    t->digest = static_cast<unsigned char *>(malloc(3));
    memcpy(t->digest, "\x01\xab\xff", 3);
    t->released = malloc(5);
    t->release = count_release;
    t->plugin = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    t->plugin->cf_Free = plugin_free;
    t->array[2] = strdup("last");
    t->n_list = 3;
    t->list = texts(3);
    t->leaf = new_leaf(1, "one");
    t->n_leaves = 2;
    t->leaves = static_cast<Leaf **>(calloc(2, sizeof(Leaf *)));
    // leaves[0] stays null; the expected dump has one line for this list, the one for id 2.
    t->leaves[1] = new_leaf(2, nullptr);
    t->embedded[0].id = 10;
    t->embedded[1].name = strdup("e1");
    t->chain = new_leaf(20, "c0");
    t->chain->next = new_leaf(21, "c1");
    t->custom_member = malloc(1);
    return t;
}

/* "source | text" of each captured line. */
std::vector<std::string> dump_lines(const Toy *t)
{
    // 0xff turns on all eight severity bits so the debug lines are captured; the long-chain test
    // uses 0x7f to turn severity 7 off.
    LogMask mask(0xff);
    LogCapture log;
    kesp_record_dump(&toy_table(), t);
    std::vector<std::string> lines;
    for (const std::string &line : log.Lines()) {
        // A captured line of the form "[x] | a note | toy:..." yields text "a note" and source
        // "toy", giving "toy | a note".
        const size_t text_at = line.find("] | ") + 4;
        const size_t frame_at = line.rfind(" | ");
        const std::string frame = line.substr(frame_at + 3);
        lines.push_back(frame.substr(0, frame.find(':')) + " | " + line.substr(text_at, frame_at - text_at));
    }
    return lines;
}

// Resets the callback counters before each test, because the globals outlive a single test.
class RecordTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_releases = 0;
        g_plugin_frees = 0;
        g_custom_releases = 0;
    }
};

} // namespace

TEST_F(RecordTable, DumpWritesEveryKindAsDocumented)
{
    Toy *t = full_toy();
    char address[64];
    // The ADDRESS line appends the record pointer in this "(%p)" form to its text.
    snprintf(address, sizeof(address), "(%p)", static_cast<void *>(t));
    const std::vector<std::string> lines = dump_lines(t);
    const std::vector<std::string> expected = {
        "toy | toy start",
        "toy | toy" + std::string(address) +
            " small=-1/4294967295 byte=255 port=00000abc word=-1/FFFFFFFF "
            "big=-9223372036854775808/9223372036854775808 mask=8000000000000000 top=1 low=0",
        "toy | text=\"quoted\" gtext=from glib ref=borrowed inline=abcd digest=01ABFF",
        "toy | array[2]=last",
        "toy | list[0]=t0",
        "toy | list[2]=t2",
        "toy | leaf:",
        "toy_leaf | leaf 0: id=1, name=one",
        "toy_leaf | leaf 0: id=2, name=(null)",
        "toy | embedded leaf 0: id=10, name=(null)leaf 0: id=0, name=e1",
        "toy_chain | chain start",
        "toy_chain | leaf 0: id=20, name=c0",
        "toy_chain | leaf 1: id=21, name=c1",
        "toy_chain | chain end",
        "toy | a note",
        "toy | custom:",
        "test_record_table.cpp | custom dump of aux 7",
        "toy | toy end",
    };
    EXPECT_EQ(lines, expected);
    // Free runs every release path after the dump; each counted callback must fire exactly once.
    kesp_record_free(&toy_table(), t);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(g_plugin_frees, 1);
    EXPECT_EQ(g_custom_releases, 1);
}

// Zeroed record: the test expects nine lines (start, numbers, texts, "leaf:", embedded, note,
// "custom:", custom dump, end) and no chain lines.
TEST_F(RecordTable, AbsentMembers)
{
    Toy *t = static_cast<Toy *>(calloc(1, sizeof(Toy)));
    t->n_list = 5; /* no array: nothing to write or free */
    // A negative count with a null array must give no entries and no frees.
    t->n_leaves = -3;
    const std::vector<std::string> lines = dump_lines(t);
    EXPECT_EQ(lines.size(), 9u);
    ASSERT_GE(lines.size(), 6u);
    // Null strings show as "(null)", and zero-width content shows nothing after "inline=" or
    // "digest=".
    EXPECT_EQ(lines[2], "toy | text=\"(null)\" gtext=(null) ref=(null) inline= digest=");
    EXPECT_EQ(lines[3], "toy | leaf:");
    EXPECT_EQ(lines[4], "toy | embedded leaf 0: id=0, name=(null)leaf 0: id=0, name=(null)");
    EXPECT_EQ(lines[5], "toy | a note");
    kesp_record_free(&toy_table(), t);
    // The custom release runs even though the member is null; free(nullptr) inside it does
    // nothing.
    EXPECT_EQ(g_custom_releases, 1);
}

// Clear releases owned members and nulls them but keeps numbers and the Toy block itself.
TEST_F(RecordTable, ClearReleasesMembersAndKeepsTheBlock)
{
    Toy *t = full_toy();
    kesp_record_clear(&toy_table(), t);
    EXPECT_EQ(t->text, nullptr);
    EXPECT_EQ(t->gtext, nullptr);
    // A TEXT_REF member is only borrowed, so clear leaves it as it is.
    EXPECT_STREQ(t->ref, "borrowed"); /* not owned */
    EXPECT_EQ(t->digest, nullptr);
    EXPECT_EQ(t->released, nullptr);
    EXPECT_EQ(t->release, count_release);
    EXPECT_EQ(t->plugin, nullptr);
    EXPECT_EQ(t->array[2], nullptr);
    EXPECT_EQ(t->list, nullptr);
    EXPECT_EQ(t->n_list, 0);
    EXPECT_EQ(t->leaf, nullptr);
    EXPECT_EQ(t->leaves, nullptr);
    EXPECT_EQ(t->n_leaves, 0);
    EXPECT_EQ(t->embedded[1].name, nullptr);
    EXPECT_EQ(t->embedded[0].id, 10); /* numbers stay */
    EXPECT_EQ(t->chain, nullptr);
    EXPECT_EQ(t->custom_member, nullptr);
    EXPECT_EQ(t->big, INT64_MIN);
    // Every owned pointer is already null, so the counters must stay at one after the second
    // clear.
    kesp_record_clear(&toy_table(), t); /* nothing left: nothing happens twice */
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(g_plugin_frees, 1);
    // Clear does not release the record block, so the test frees it.
    free(t);
}

// Zero, minus one and the most negative count each come with a real two-slot array; the dump must
// write no entries, and free must still release both arrays.
TEST_F(RecordTable, CountsBelowOneReleaseOnlyTheArray)
{
    for (int32_t count : {0, -1, INT32_MIN}) {
        Toy *t = static_cast<Toy *>(calloc(1, sizeof(Toy)));
        t->n_list = count;
        t->list = static_cast<char **>(calloc(2, sizeof(char *)));
        t->n_leaves = count;
        t->leaves = static_cast<Leaf **>(calloc(2, sizeof(Leaf *)));
        const std::vector<std::string> lines = dump_lines(t);
        // Same nine lines as the zeroed record: counts below one write no list entry and no nested
        // record.
        EXPECT_EQ(lines.size(), 9u) << count; /* no list entry, no nested record */
        kesp_record_free(&toy_table(), t);
    }
}

TEST_F(RecordTable, LongChainsCostNoStack)
{
    Leaf *head = nullptr;
    // Prepending leaves the head with id 199999 and the list 200000 links long.
    for (int i = 0; i < 200000; ++i) {
        Leaf *leaf = new_leaf(i, nullptr);
        leaf->next = head;
        head = leaf;
    }
    {
        LogMask mask(0x7f); /* severity 7 off: the walk writes nothing */
        LogCapture log;
        kesp_record_dump(&kLeafChain, head);
        EXPECT_TRUE(log.Lines().empty());
    }
    // Free walks the same 200000 links and releases every node.
    kesp_record_free(&kLeafChain, head);
}

// Each call passes a null table, a null record or both; the test expects no crash and no log
// lines.
TEST_F(RecordTable, NullTablesAndRecords)
{
    LogMask mask(0xff);
    LogCapture log;
    kesp_record_free(nullptr, nullptr);
    kesp_record_free(&toy_table(), nullptr);
    kesp_record_clear(&toy_table(), nullptr);
    kesp_record_clear(nullptr, nullptr);
    kesp_record_dump(&toy_table(), nullptr);
    kesp_record_dump(nullptr, nullptr);
    EXPECT_TRUE(log.Lines().empty());
}
